#pragma once
// What ties partial download data to the object it came from: the response's strong entity
// tag, else its Last-Modified date. Kept in a small file beside the partial data, and sent as
// If-Range when it resumes, so that a changed object is served whole instead of spliced.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"

namespace QuendaLauncher {

// The strong entity tag of a response, else its Last-Modified date; nothing when it has
// neither (a weak tag cannot prove byte-identical content, and a date in quotes would read
// back as an entity tag).
std::optional<std::string> RangeValidatorOf(const HttpResponse& response);

// Whether the response comes from another object than the validator recorded for partial
// data: both are entity tags and they differ, or the recorded date differs from the
// response's Last-Modified.
bool ContradictsValidator(const HttpResponse& response, const std::string& recorded);

std::optional<std::string> ReadValidator(const std::filesystem::path& path);
// Records the validator, or removes the file when there is none.
void WriteValidator(const std::filesystem::path& path, const std::optional<std::string>& validator);

// An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT"), as If-Modified-Since carries it.
std::string FormatHttpDate(std::chrono::system_clock::time_point time);

// The header that asks whether a cached copy is still current: If-None-Match with the entity
// tag kept beside the copy in "<copy>.etag", else If-Modified-Since with the copy's last write
// time. Nothing when there is no copy, or when its tag file holds no tag that a header can
// carry (the copy is then fetched whole).
std::optional<std::pair<std::string, std::string>> CachedCopyCondition(const std::filesystem::path& copy);

// What the part files of a parallel download belong to, kept as their validator: the object's
// length, how many segments it was split into, and its validator. Parts of another length or
// split hold bytes of other offsets.
std::string PartsRecord(std::int64_t total, int segments, const std::optional<std::string>& validator);

// The segment count of a parts record, at most 1000, so that the parts of that split can all be
// removed; 0 when the record says none.
int RecordedSegmentCount(const std::optional<std::string>& record);

}  // namespace QuendaLauncher
