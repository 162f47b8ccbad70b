/*
 * Builds what the library's parser is given at a handoff and how much chunk data it re-delivers
 * that the sink already had. boundary() moves the recording of tail_ and chunk_ forward, so
 * hand_off() can resend only the bytes the parser still needs.
 */
#include "zem_actor_openai/sse/chunked.hpp"

namespace zem::sse {

int ChunkedReader::hex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ChunkedReader::boundary() noexcept {
  phase_ = Phase::kSize;
  size_ = 0;
  digits_ = 0;
  // The first boundary after the held bytes ends tail_; later boundaries only restart chunk_.
  if (recording_ && !in_held_) {
    recording_ = false;
    delivered_at_tail_end_ = delivered_;
  }
  chunk_.clear();
  delivered_at_chunk_ = delivered_;
}

ChunkedReader::Stop ChunkedReader::hand_off(std::string_view rest) {
  phase_ = Phase::kHandedOff;
  if (in_held_) {
    // The parser holds the rest already, and will give again all it had.
    handoff_.clear();
    skip_ = delivered_;
  } else if (recording_) {
    handoff_ = tail_;
    handoff_.append(rest);
    skip_ = delivered_;
  } else {
    handoff_ = tail_;
    handoff_.append(chunk_);
    handoff_.append(rest);
    // Chunks between the tail and this chunk are not resent, so their data is not counted: only
    // the tail's data and this chunk's.
    skip_ = delivered_at_tail_end_ + (delivered_ - delivered_at_chunk_);
  }
  tail_.clear();
  tail_.shrink_to_fit();
  chunk_.clear();
  chunk_.shrink_to_fit();
  return Stop::kHandoff;
}

void ChunkedReader::end_of_stream() {
  if (phase_ != Phase::kHandedOff) hand_off({});
}

}  // namespace zem::sse
