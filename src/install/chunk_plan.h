// An update or a resume by chunk: which chunks of a file's new version the
// machine already holds (in the installed copy, or in what an earlier run
// staged before it was stopped), found by cutting those copies as the
// release was cut, and which must be fetched. Copies are read through
// callbacks, so the plan needs no file system of its own; the reception
// decides where the bytes come from and go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "msg/chunk_index.h"

namespace veltroy {

// Reads up to n bytes at nOffset into p: how many were read (0 at the end);
// nullopt on an error.
using ReadAtFn = std::function<std::optional<size_t>(uint64_t nOffset, uint8_t* p, size_t n)>;
// Writes p[0..n) at nOffset of the file being put together.
using WriteAtFn = std::function<bool(uint64_t nOffset, const uint8_t* p, size_t n)>;

// The chunks of a local copy (the same cut as the release's: params from
// the index). A partial copy gives the chunks of the whole file up to its
// last cut, then a shorter last one, which matches nothing. nullopt when the
// copy cannot be read.
std::optional<std::vector<ChunkInfo>> CutCopy(const ChunkParams& params, const ReadAtFn& read);

struct ChunkPlace {
  size_t nCopy = 0;      // which of the copies given to PlanChunks
  uint64_t nOffset = 0;  // where the chunk lies in it
};

struct ChunkPlan {
  std::vector<std::optional<ChunkPlace>> local;  // per chunk of the index
  std::vector<size_t> missing;                   // chunks to fetch: each digest once, at its first place in the index
  uint64_t nMissingBytes = 0;
  uint64_t nLocalBytes = 0;
};

ChunkPlan PlanChunks(const ChunkIndex& want, const std::vector<std::vector<ChunkInfo>>& copies);

// Writes every chunk the plan holds locally at its places, each read again
// and checked against its digest (a copy may change under us: a chunk that
// no longer matches is added to plan.missing instead). false with the
// reason when a read or a write fails.
bool WriteLocalChunks(const ChunkIndex& want, ChunkPlan& plan, const std::vector<ReadAtFn>& copies,
                      const WriteAtFn& write, std::string& strError);

// Writes a fetched chunk (already checked against its digest) at every
// place the index has it.
bool WriteFetchedChunk(const ChunkIndex& want, size_t nChunk, const uint8_t* p, const WriteAtFn& write);

}  // namespace veltroy
