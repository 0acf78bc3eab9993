#pragma once
// Little-endian output that the index writers append to: a file of the temp writer or memory.

#include <cstdint>
#include <span>

#include "PckFormat.h"

namespace Quenda::Data::Pck {

class PckRecordWriter {
public:
    virtual ~PckRecordWriter() = default;
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
    void WriteU32(std::uint32_t value) {
        std::uint8_t bytes[4];
        Pck::WriteU32(bytes, value);
        Write(bytes);
    }
};

class PckMemoryWriter final : public PckRecordWriter {
public:
    void Write(std::span<const std::uint8_t> bytes) override {
        Data.insert(Data.end(), bytes.begin(), bytes.end());
    }
    Bytes Data;
};

}  // namespace Quenda::Data::Pck
