#include "QuendaLauncher/Services/Http/Downloads/DownloadValidators.h"

#include <gtest/gtest.h>

namespace QuendaLauncher {
namespace {

HttpResponse WithHeaders(std::initializer_list<std::pair<std::string, std::string>> headers) {
    HttpResponse response;
    response.Status = 200;
    for (const auto& [name, value] : headers) {
        response.Headers.Add(name, value);
    }
    return response;
}

// Partial data recorded against a response must be resumable from that same response; a
// server whose entity tag is too long to record and whose date is quoted made every range of
// an unchanged object look like another object's.
TEST(DownloadValidators, AResponseNeverContradictsTheValidatorTakenFromIt) {
    const std::string longTag = "\"" + std::string(1100, 'a') + "\"";
    struct Case {
        HttpResponse Response;
        std::optional<std::string> Expected;
    };
    const Case cases[] = {
        {WithHeaders({{"ETag", " \"v1\" "}, {"Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT"}}), "\"v1\""},
        {WithHeaders({{"ETag", "W/\"weak\""}, {"Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT"}}),
         "Mon, 01 Jan 2001 00:00:00 GMT"},
        {WithHeaders({{"ETag", longTag}, {"Last-Modified", "\"quoted\""}}), std::nullopt},
        {WithHeaders({{"ETag", "W/\"weak\""}, {"Last-Modified", "\"quoted\""}}), std::nullopt},
        {WithHeaders({{"Last-Modified", "  "}}), std::nullopt},
    };
    for (const auto& [response, expected] : cases) {
        const auto validator = RangeValidatorOf(response);
        EXPECT_EQ(validator, expected);
        if (validator) {
            EXPECT_FALSE(ContradictsValidator(response, *validator)) << *validator;
        }
    }
}

}  // namespace
}  // namespace QuendaLauncher
