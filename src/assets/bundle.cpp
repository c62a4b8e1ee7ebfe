/*
 * Finds a bundle entry by binary search over the path-sorted table and inflates its Brotli data
 * into a new string, checking the length against plain_size; lookup_in tells Found, Missing and
 * Corrupt apart, and lookup keeps only the content.
 */
#include "assets/bundle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace mirevane::assets {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

std::optional<std::string> decompress(std::span<const unsigned char> stored) {
  const Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  // Starts at the stored size but at least 64 bytes, and is doubled whenever the decoder runs out
  // of room.
  std::string plain(std::max<std::size_t>(stored.size(), 64), '\0');
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  std::size_t written = 0;
  for (;;) {
    // Taken afresh on each pass, since the resize below may move the buffer; the input position
    // carries over, so the decoder resumes where it stopped.
    auto* next_out = reinterpret_cast<std::uint8_t*>(plain.data()) + written;
    std::size_t available_out = plain.size() - written;
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    written = plain.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        plain.resize(written);
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        plain.resize(plain.size() * 2);
        break;
      // This also covers NEEDS_MORE_INPUT, where the input ended before the stream did.
      default:  // corrupt or truncated data
        return std::nullopt;
    }
  }
}

}  // namespace

Lookup lookup_in(std::span<const BundleEntry> entries, std::string_view path) {
  // Correct only when entries are sorted by this same path comparison.
  const auto found =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const BundleEntry& e, std::string_view p) { return e.path < p; });
  // A path absent from the table gives the default Lookup, Missing.
  if (found == entries.end() || found->path != path) return {};
  auto plain = decompress(found->stored);
  if (!plain || plain->size() != found->plain_size) return {Lookup::Outcome::Corrupt, {}};
  return {Lookup::Outcome::Found, std::move(*plain)};
}

std::optional<std::string> lookup(std::string_view path) {
  auto entry = lookup_in(bundle_entries(), path);
  if (entry.outcome != Lookup::Outcome::Found) return std::nullopt;
  return std::move(entry.content);
}

}  // namespace mirevane::assets
