/*
 * Records raw return addresses when a failure is made and leaves the slower symbol lookup until
 * text is wanted. Capture fills the frame list through backtrace; ToString hands the same
 * addresses to backtrace_symbols and rewrites each resulting line with DescribeFrame. An empty
 * trace, or a failed symbol lookup, gives empty text instead of a second failure.
 */
#include "QuendaLauncher/Base/StackTrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace QuendaLauncher {
namespace {

constexpr int MaxFrames = 64;

// "/usr/lib/libx.so(_ZN1a1bEv+0x1c) [0x7f…]" → "a::b()" in libx.so; the module's folder is left
// out so that a user's paths never ride along in a report.
std::string DescribeFrame(std::string_view symbol) {
    const auto open = symbol.find('(');
    const auto close = symbol.find(')', open == std::string_view::npos ? 0 : open);
    std::string_view module = symbol.substr(0, open == std::string_view::npos ? symbol.size() : open);
    if (const auto slash = module.rfind('/'); slash != std::string_view::npos) {
        module.remove_prefix(slash + 1);
    }
    std::string function;
    if (open != std::string_view::npos && close != std::string_view::npos) {
        const std::string_view inside = symbol.substr(open + 1, close - open - 1);
        const auto plus = inside.find('+');
        const std::string mangled(inside.substr(0, plus));
        if (!mangled.empty()) {
            int status = 0;
            std::unique_ptr<char, void (*)(void*)> demangled(
                abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
            // A plain C name such as main does not demangle, so it is used as it stands.
            function = status == 0 && demangled ? std::string(demangled.get()) : mangled;
        } else if (plus != std::string_view::npos) {
            // "/opt/app/tool(+0x1c) [0x7f…]" has no name before the plus and becomes "at tool+0x1c
            // in tool".
            function = std::string(module) + std::string(inside.substr(plus));
        }
    }
    if (function.empty()) {
        function = "?";
    }
    return "at " + function + " in " + std::string(module);
}

}  // namespace

StackTrace StackTrace::Capture(int skipFrames) {
    std::array<void*, MaxFrames> buffer{};
    const int count = ::backtrace(buffer.data(), MaxFrames);
    StackTrace trace;
    // The extra one drops Capture's own frame. With 3 frames and skipFrames 5, first is held to 3,
    // so the range is empty rather than reversed.
    const int first = std::min(count, skipFrames + 1);
    trace.frames_.assign(buffer.begin() + first, buffer.begin() + count);
    return trace;
}

std::string StackTrace::ToString() const {
    if (frames_.empty()) {
        return {};
    }
    // backtrace_symbols puts the pointers and their strings in one malloc block, so a single free
    // releases both.
    std::unique_ptr<char*, void (*)(void*)> symbols(
        ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size())), std::free);
    if (!symbols) {
        return {};
    }
    std::string text;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        if (!text.empty()) {
            text += '\n';
        }
        text += DescribeFrame(symbols.get()[i]);
    }
    return text;
}

}  // namespace QuendaLauncher
