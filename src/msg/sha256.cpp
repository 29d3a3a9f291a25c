#include "msg/sha256.h"

#include <openssl/evp.h>

#include <new>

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

Sha256Digest CSha256::Of(const void* p, size_t n) {
  CSha256 h;
  h.Update(p, n);
  return h.Final();
}

}  // namespace veltroy
