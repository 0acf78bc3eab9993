#pragma once
// The registered chunk manager: it holds an MD5 hash state for the process and offers no
// operation of its own yet.

#include <memory>

namespace QuendaLauncher {

class IChunkManager {
public:
    virtual ~IChunkManager() = default;
};

class ChunkManager final : public IChunkManager {
public:
    ChunkManager();
    ~ChunkManager() override;
    ChunkManager(const ChunkManager&) = delete;
    ChunkManager& operator=(const ChunkManager&) = delete;

private:
    struct Md5State;
    std::unique_ptr<Md5State> md5_;
};

}  // namespace QuendaLauncher
