#include "qorv_support/media/resampler.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#if defined(QORV_HAS_SOXR)
#include <soxr.h>
#endif

namespace qorv_support::media {

namespace resampler_detail {

constexpr int MAX_RATE = 768000;
constexpr int MAX_CHANNELS = 32;

void check(const PcmResamplerOptions& o) {
  if (o.input_rate <= 0 || o.input_rate > MAX_RATE || o.output_rate <= 0 ||
      o.output_rate > MAX_RATE)
    throw InvalidArgumentError("sample rates must be between 1 and " + std::to_string(MAX_RATE) +
                               " Hz, got " + std::to_string(o.input_rate) + " and " +
                               std::to_string(o.output_rate));
  if (o.input_channels <= 0 || o.input_channels > MAX_CHANNELS)
    throw InvalidArgumentError("input channels must be between 1 and " +
                               std::to_string(MAX_CHANNELS) + ", got " +
                               std::to_string(o.input_channels));
  if (o.output_channels != 1 && o.output_channels != o.input_channels)
    throw InvalidArgumentError("output channels must be 1 or the input's " +
                               std::to_string(o.input_channels) + ", got " +
                               std::to_string(o.output_channels));
}

std::int16_t load(const char* p) {
  const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]));
  const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(p[1]));
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

void store(std::string& out, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>(u >> 8));
}

}  // namespace resampler_detail

struct PcmResampler::State {
  int in_channels = 1;
  int out_channels = 1;
  double ratio = 1.0;
  std::string pending;  // bytes short of a whole input frame
#if defined(QORV_HAS_SOXR)
  soxr_t soxr = nullptr;
  ~State() {
    if (soxr) soxr_delete(soxr);
  }
#endif

  // Interleaved input frames, mixed down when asked (rounded average of the channels).
  std::vector<std::int16_t> mix(std::span<const std::int16_t> in) const {
    if (in_channels == out_channels) return {in.begin(), in.end()};
    std::vector<std::int16_t> out;
    out.reserve(in.size() / static_cast<std::size_t>(in_channels));
    for (std::size_t i = 0; i + static_cast<std::size_t>(in_channels) <= in.size();
         i += static_cast<std::size_t>(in_channels)) {
      long sum = 0;
      for (int c = 0; c < in_channels; ++c) sum += in[i + static_cast<std::size_t>(c)];
      out.push_back(static_cast<std::int16_t>(
          std::lround(static_cast<double>(sum) / static_cast<double>(in_channels))));
    }
    return out;
  }

  // Feeds frames (none: the end of the stream) and collects every frame that comes out.
  std::vector<std::int16_t> run(const std::vector<std::int16_t>* frames) {
    std::vector<std::int16_t> out;
    // An empty chunk must not reach the library as a null pointer: that means the end.
    if (frames && frames->empty()) return out;
#if defined(QORV_HAS_SOXR)
    const std::size_t ch = static_cast<std::size_t>(out_channels);
    std::size_t in_len = frames ? frames->size() / ch : 0;
    const std::int16_t* in = frames ? frames->data() : nullptr;
    std::vector<std::int16_t> buffer(
        (static_cast<std::size_t>(static_cast<double>(in_len) * ratio) + 1024) * ch);
    for (;;) {
      std::size_t done_in = 0;
      std::size_t done_out = 0;
      soxr_error_t error = soxr_process(soxr, frames ? in : nullptr, in_len, &done_in,
                                        buffer.data(), buffer.size() / ch, &done_out);
      if (error)
        throw EncodeFailedError(std::string("resampling failed: ") + error);
      out.insert(out.end(), buffer.begin(),
                 buffer.begin() + static_cast<std::ptrdiff_t>(done_out * ch));
      if (frames) {
        in += done_in * ch;
        in_len -= done_in;
        if (in_len == 0 && done_out < buffer.size() / ch) break;
      } else if (done_out == 0) {
        break;
      }
    }
#else
    (void)frames;
#endif
    return out;
  }
};

bool resampler_available() noexcept {
#if defined(QORV_HAS_SOXR)
  return true;
#else
  return false;
#endif
}

PcmResampler::PcmResampler(PcmResamplerOptions options) : options_(options) {
  resampler_detail::check(options_);
  state_ = std::make_unique<State>();
  state_->in_channels = options_.input_channels;
  state_->out_channels = options_.output_channels;
  state_->ratio = static_cast<double>(options_.output_rate) / options_.input_rate;
#if defined(QORV_HAS_SOXR)
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;  // the same input gives the same output, however it is chunked
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // The library filters in DFT blocks and hands a block out only once it is whole; with its
  // default large block (2^17) up to 36.6 ms of a 16-to-24 kHz stream waited. 2^10 keeps the
  // same filter (outputs differ by at most one in the last bit) and bounds the wait to one
  // small block: 15.25 ms there (see the header).
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_large_dft_size = 10;
  state_->soxr =
      soxr_create(options_.input_rate, options_.output_rate,
                  static_cast<unsigned>(options_.output_channels), &error, &io, &quality, &runtime);
  if (error || !state_->soxr)
    throw EncodeFailedError(std::string("cannot create the resampler: ") +
                            (error ? error : "unknown error"));
#else
  throw UnsupportedFormatError("this build has no resampling library (soxr)");
#endif
}

PcmResampler::~PcmResampler() = default;
PcmResampler::PcmResampler(PcmResampler&&) noexcept = default;
PcmResampler& PcmResampler::operator=(PcmResampler&&) noexcept = default;

std::vector<std::int16_t> PcmResampler::process(std::span<const std::int16_t> samples) {
  // A caller mixing both forms keeps its byte remainder in front.
  if (!state_->pending.empty()) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (auto s : samples) resampler_detail::store(bytes, s);
    std::string out = process(std::string_view(bytes));
    std::vector<std::int16_t> result(out.size() / 2);
    for (std::size_t i = 0; i < result.size(); ++i)
      result[i] = resampler_detail::load(out.data() + 2 * i);
    return result;
  }
  const auto frame = static_cast<std::size_t>(options_.input_channels);
  const std::size_t whole = samples.size() / frame * frame;
  std::vector<std::int16_t> frames = state_->mix(samples.first(whole));
  for (std::size_t i = whole; i < samples.size(); ++i)
    resampler_detail::store(state_->pending, samples[i]);
  if (options_.input_rate == options_.output_rate) return frames;
  return state_->run(&frames);
}

std::string PcmResampler::process(std::string_view pcm) {
  const std::size_t frame_bytes = 2 * static_cast<std::size_t>(options_.input_channels);
  std::string joined;
  if (!state_->pending.empty()) {
    joined = std::move(state_->pending);
    joined.append(pcm);
    pcm = joined;
  }
  const std::size_t whole = pcm.size() / frame_bytes * frame_bytes;
  std::vector<std::int16_t> samples(whole / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = resampler_detail::load(pcm.data() + 2 * i);
  state_->pending.assign(pcm.substr(whole));
  std::vector<std::int16_t> frames = state_->mix(samples);
  if (options_.input_rate != options_.output_rate) frames = state_->run(&frames);
  std::string out;
  out.reserve(frames.size() * 2);
  for (auto s : frames) resampler_detail::store(out, s);
  return out;
}

std::string PcmResampler::flush() {
  state_->pending.clear();
  std::string out;
  if (options_.input_rate == options_.output_rate) return out;
  for (auto s : state_->run(nullptr)) resampler_detail::store(out, s);
#if defined(QORV_HAS_SOXR)
  soxr_clear(state_->soxr);
#endif
  return out;
}

}  // namespace qorv_support::media
