/*
 * Turns a failure that a test expects into a value to inspect: the PckError thrown is returned,
 * and when none comes the test is marked failed and an Io error stands in.
 */
#pragma once
// Catching the library's errors in tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckErrors.h"

template <class Action>
Quenda::Data::Pck::PckError CaptureError(Action&& action) {
    try {
        action();
    } catch (const Quenda::Data::Pck::PckError& error) {
        return error;
    }
    ADD_FAILURE() << "no PckError";
    return Quenda::Data::Pck::PckError(Quenda::Data::Pck::PckErrorKind::Io, "none");
}

inline std::string OpenError(const std::filesystem::path& path) {
    return CaptureError([&] { Quenda::Data::Pck::PckArchiveReader::Open(path); }).what();
}
