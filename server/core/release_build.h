// The steps of turning a ReleaseSpec into encoded replies, shared by the
// in-memory release (CRelease::Build) and the pack writer (pack_writer.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "msg/wire.h"
#include "release.h"

namespace veltroy::server {

// One file of the release after encoding: its FileRecord (815 bytes, every
// field filled) and its reply.
struct EncodedFile {
  std::vector<uint8_t> record;
  ServedFile served;
};

// Called once per file, from the encoding threads and possibly at the same
// time for different files. false (with strError) stops the run.
using FileSink = std::function<bool(size_t nIndex, EncodedFile&& file, std::string& strError)>;

// Checks every text and id first (so that a typo in the last record does not
// wait for the whole encoding), then reads, digests and encodes the files on
// opts.nThreads threads, with a bound on the file bytes held at once.
// records receives the FileRecords in list order. false with a message
// naming the file at fault.
//
// With pLarge, a file of more than opts.nStreamAbove bytes is not read into
// memory: pLarge encodes it from its source as a stream and stores its reply
// itself, filling file.record (the digests, list value and transfer size)
// and file.served's fields but no payload; sink is not called for it. What
// a large file holds in memory is the stream's buffers, so the encoding's
// memory is bounded whatever the files' sizes. Files whose method is LZO
// (which needs the whole content) are never streamed.
using LargeFileSink = std::function<bool(size_t nIndex, const FileSpec& fs, EncodedFile& file, std::string& strError)>;
bool EncodeFiles(const ReleaseSpec& spec, const ReleaseOptions& opts, const FileSink& sink,
                 std::vector<uint8_t>& records, std::string& strError, const LargeFileSink* pLarge = nullptr);

// The list reply around the file records, and the error replies.
bool EncodeFixedReplies(const ReleaseSpec& spec, const std::vector<uint8_t>& fileRecords, const ReleaseOptions& opts,
                        EncodedReply& list, std::vector<std::pair<uint32_t, EncodedReply>>& errors,
                        std::string& strError);

// Runs worker on nThreads threads (this one included) and waits for all.
// Each worker takes its own share of the work until none is left.
void RunOnThreads(unsigned nThreads, const std::function<void()>& worker);

// Every reply must fit into 65535 frames of the frame size.
bool FitsFrames(size_t nStored, uint16_t nFrameSize);

// The server error codes that have their own ErrorReply.
constexpr uint32_t kErrorCodes[] = {wire::kErrWrongLength, wire::kErrUnknownKind, wire::kErrNoMemory,
                                    wire::kErrFileNotFound, wire::kErrUnknownStream};

}  // namespace veltroy::server
