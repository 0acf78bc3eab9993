#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace QuendaLauncher {

// The body bytes of one transfer between the thread that receives them and the reader that
// takes them: appended at the back, taken from the front. What was taken makes room again, so
// the buffer stays within about twice what is unread, however long the body.
class ReceiveBuffer {
public:
    void Reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    void Append(std::span<const char> block);
    std::size_t Unread() const { return bytes_.size() - taken_; }
    // The first count unread bytes, which Take then drops.
    std::span<const char> Front(std::size_t count) const;
    void Take(std::size_t count);
    std::size_t Capacity() const { return bytes_.capacity(); }

private:
    std::string bytes_;
    std::size_t taken_ = 0;
};

}  // namespace QuendaLauncher
