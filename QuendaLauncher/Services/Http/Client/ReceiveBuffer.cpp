#include "QuendaLauncher/Services/Http/Client/ReceiveBuffer.h"

#include <algorithm>
#include <stdexcept>

namespace QuendaLauncher {

void ReceiveBuffer::Append(std::span<const char> block) {
    // Before the buffer would grow, the taken bytes make room once they are at least as many as
    // the unread ones: the unread rest moves to the front, each byte at most once on the whole
    // (the receiving thread pays for it), and the buffer stays within twice what is unread.
    if (taken_ > 0 && taken_ >= Unread() && bytes_.size() + block.size() > bytes_.capacity()) {
        bytes_.erase(0, taken_);
        taken_ = 0;
    }
    bytes_.append(block.data(), block.size());
}

std::span<const char> ReceiveBuffer::Front(std::size_t count) const {
    return std::span<const char>(bytes_).subspan(taken_, std::min(count, Unread()));
}

void ReceiveBuffer::Take(std::size_t count) {
    if (count > Unread()) {
        throw std::logic_error("taking more than the buffer holds");
    }
    taken_ += count;
    if (taken_ == bytes_.size()) {
        bytes_.clear();
        taken_ = 0;
    }
}

}  // namespace QuendaLauncher
