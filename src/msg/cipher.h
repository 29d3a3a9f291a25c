// The payload cipher: 64-bit blocks, eight rounds and an output transform
// over multiplication modulo 65537, with byte substitutions through a table
// and its inverse; CBC over whole blocks, the tail left in the clear. The key
// bytes are digested with MD5: the digest is the cipher key, its first 8
// bytes the initialisation vector. Neither function fails or allocates.
//
// The substitution table and the six positions of the key-schedule offsets
// are settings of the build (both ends must share them): they come in as a
// CipherTables, prepared once into a CCipherTables.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "msg/work_pool.h"

namespace veltroy {

// The settings as the build configuration states them.
struct CipherTables {
  std::array<uint8_t, 256> subst;  // SubstTable[0..255], a permutation
  std::array<uint8_t, 6> offsets;  // pH start, column step, row step; pL likewise
};

// The tables this installer has always used.
const CipherTables& DefaultCipherTables();

// true when subst is a permutation of 0..255 (else the cipher cannot be
// undone); *pWhy names the first repeated value.
bool CheckCipherTables(const CipherTables& t, std::string* pWhy = nullptr);

// Text forms of the build settings: cipher.subst is 512 hex digits,
// cipher.offsets six hex bytes separated by commas. false with *pWhy set on
// malformed text or a table that is not a permutation.
bool ParseCipherSubst(const std::string& strText, std::array<uint8_t, 256>& subst, std::string* pWhy);
bool ParseCipherOffsets(const std::string& strText, std::array<uint8_t, 6>& offsets, std::string* pWhy);
std::string FormatCipherSubst(const std::array<uint8_t, 256>& subst);
std::string FormatCipherOffsets(const std::array<uint8_t, 6>& offsets);

// The tables prepared for the block functions: lookups of 16-bit words
// through the table and its inverse, and the 54 subkey offsets.
class CCipherTables {
 public:
  // t must pass CheckCipherTables.
  explicit CCipherTables(const CipherTables& t);

  struct WideTables {
    uint32_t hi[512], lo[256];
  };
  struct WordTables {
    uint16_t hi[256], lo[256];
  };
  WideTables sub, inv;  // enciphering's chain
  WordTables invWord;   // deciphering
  uint16_t offset[9][6];
  CipherTables settings;
};

// The key and the tables a connection enciphers with.
struct CipherKey {
  std::array<uint8_t, 16> key{};
  std::shared_ptr<const CCipherTables> pTables;  // null: no cipher available
};

// Prepared tables of these settings, shared (null when they are invalid).
std::shared_ptr<const CCipherTables> MakeCipherTables(const CipherTables& t);

void PayloadEncipher(uint8_t* pData, int32_t nLength, const uint8_t* pKey, int32_t nKeyLength,
                     const CCipherTables& tables);
void PayloadDecipher(uint8_t* pData, int32_t nLength, const uint8_t* pKey, int32_t nKeyLength,
                     const CCipherTables& tables);

// CBC enciphering continued across pieces: Blocks enciphers the whole 8-byte
// blocks of each piece in place, carrying the chain to the next, so a payload
// fed block-aligned in any number of pieces comes out as PayloadEncipher
// makes it (the caller keeps a partial block until it is whole, and leaves
// the payload's tail in the clear). The subkeys are wiped on destruction.
class CEncipherStream {
 public:
  CEncipherStream(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables);
  ~CEncipherStream();
  CEncipherStream(const CEncipherStream&) = delete;
  CEncipherStream& operator=(const CEncipherStream&) = delete;

  void Blocks(uint8_t* pData, size_t nLength);

 private:
  const CCipherTables& m_tables;
  uint16_t m_keys[9 * 6];  // as CDecipherStream's
  uint16_t m_chain[4];
};

// CBC deciphering continued across pieces: Blocks deciphers the whole 8-byte
// blocks of each piece in place, carrying the chain to the next piece, so a
// payload fed block-aligned in any number of pieces comes out as
// PayloadDecipher makes it. Bytes past the last whole block of a piece are
// left alone (the caller keeps a partial block until it is whole, and leaves
// the payload's tail in the clear). A large piece is split among the
// process's work pool (msg/work_pool.h): each part starts from the
// ciphertext block before it. Neither call fails (short of memory, the
// caller deciphers alone); the subkeys are wiped on destruction.
class CDecipherStream {
 public:
  // pPool: where large pieces are split (null: the process's default pool).
  CDecipherStream(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables, CWorkPool* pPool = nullptr);
  ~CDecipherStream();
  CDecipherStream(const CDecipherStream&) = delete;
  CDecipherStream& operator=(const CDecipherStream&) = delete;

  void Blocks(uint8_t* pData, size_t nLength);
  // As Blocks, but the parts go to the work pool and this returns at once
  // (the chain moves on at once too): pData[0..nLength) must stay untouched,
  // and this stream alive, until the job is done. Short of memory, the piece
  // is deciphered here before this returns (a job that is done).
  CWorkPool::CJob Post(uint8_t* pData, size_t nLength);

  static constexpr size_t kSubkeyWords = 9 * 6;
  // Blocks a part of a split piece has at least (a piece of fewer than
  // twice this many is one part: Blocks deciphers it alone).
  static constexpr size_t kBlocksPerPart = 256;
  static constexpr size_t kMaxParts = 32;

 private:
  size_t Parts(size_t nBlocks) const;
  void SplitChains(const uint8_t* pData, size_t nBlocks, size_t nParts, uint16_t (*chains)[4]);

  const CCipherTables& m_tables;
  CWorkPool& m_pool;
  uint16_t m_keys[kSubkeyWords];
  uint16_t m_chain[4];
};

}  // namespace veltroy
