/*
 * Allocates an OpenSSL digest context and sets it up for MD5 on construction, throwing
 * InvalidOperationError when either step fails; the owning Md5State frees the context in both
 * cases.
 */
#include "QuendaLauncher/Services/Chunks/ChunkManager.h"

#include <openssl/evp.h>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

struct ChunkManager::Md5State {
    EVP_MD_CTX* Context = EVP_MD_CTX_new();
    ~Md5State() { EVP_MD_CTX_free(Context); }
};

ChunkManager::ChunkManager() : md5_(std::make_unique<Md5State>()) {
    if (md5_->Context == nullptr || EVP_DigestInit_ex(md5_->Context, EVP_md5(), nullptr) != 1) {
        throw InvalidOperationError("The MD5 hash algorithm is not available.");
    }
}

ChunkManager::~ChunkManager() = default;

}  // namespace QuendaLauncher
