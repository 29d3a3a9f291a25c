#include "msg/sha256.h"

#include <new>

#if defined(VELTROY_SHA256_SODIUM)
#include <sodium.h>

namespace veltroy {

// Where libcrypto is not to be had (the Windows build), libsodium's
// portable code: slower, the same digests.
struct CSha256::Ctx {
  crypto_hash_sha256_state state;
};

CSha256::CSha256() : m_p(std::make_unique<Ctx>()) { crypto_hash_sha256_init(&m_p->state); }

CSha256::~CSha256() = default;

void CSha256::Update(const void* p, size_t n) {
  if (n > 0) crypto_hash_sha256_update(&m_p->state, static_cast<const unsigned char*>(p), n);
}

Sha256Digest CSha256::Final() {
  Sha256Digest d{};
  crypto_hash_sha256_final(&m_p->state, d.data());
  crypto_hash_sha256_init(&m_p->state);
  return d;
}

#else
#include <openssl/evp.h>

namespace veltroy {

struct CSha256::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

CSha256::CSha256() : m_p(std::make_unique<Ctx>()) {
  if (m_p->ctx == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(m_p->ctx, EVP_sha256(), nullptr);
}

CSha256::~CSha256() = default;

void CSha256::Update(const void* p, size_t n) {
  if (n > 0) EVP_DigestUpdate(m_p->ctx, p, n);
}

Sha256Digest CSha256::Final() {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(m_p->ctx, d.data(), &n);
  EVP_DigestInit_ex(m_p->ctx, EVP_sha256(), nullptr);
  return d;
}

#endif

Sha256Digest CSha256::Of(const void* p, size_t n) {
  CSha256 h;
  h.Update(p, n);
  return h.Final();
}

}  // namespace veltroy
