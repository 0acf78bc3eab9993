/*
 * Runs an action and returns the PckError it throws, so that a test can check its kind or text;
 * OpenError does so for opening an archive and returns the text.
 */
#pragma once
// Catching the library's errors in tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PW.Data.Pck/PckArchiveReader.h"
#include "PW.Data.Pck/PckErrors.h"

template <class Action>
PW::Data::Pck::PckError CaptureError(Action&& action) {
    try {
        action();
    } catch (const PW::Data::Pck::PckError& error) {
        return error;
    }
    // Marks the test as failed but lets it go on, so a placeholder error is still returned.
    ADD_FAILURE() << "no PckError";
    return PW::Data::Pck::PckError(PW::Data::Pck::PckErrorKind::Io, "none");
}

inline std::string OpenError(const std::filesystem::path& path) {
    return CaptureError([&] { PW::Data::Pck::PckArchiveReader::Open(path); }).what();
}
