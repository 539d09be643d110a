/*
 * Decodes audio held in memory to interleaved 16-bit samples and encodes such samples back,
 * through FFmpeg's libraries. Decoding reads packets through memory callbacks, passes them to a
 * codec and resamples each frame into one buffer under a size limit. Encoding goes the other way:
 * resampler, a FIFO that cuts the samples into frames, encoder, muxer, byte vector. Both flush the
 * stages in the order the data takes, since codecs and resamplers can hold samples back. Without
 * the FFmpeg macros the same functions exist, but report no format as available and throw when
 * asked to convert.
 */
#include "qorv_support/media/audio.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#if defined(QORV_HAS_AVFORMAT) && defined(QORV_HAS_AVCODEC) && defined(QORV_HAS_AVUTIL) && \
    defined(QORV_HAS_SWRESAMPLE)
#define QORV_MEDIA_AUDIO 1
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}
#endif

namespace qorv_support::media {

namespace {

// Reading and writing need separate names because FFmpeg's differ for some formats: "aac" is
// written by the muxer "adts", and "opus" is read by the demuxer "ogg".
struct FormatEntry {
  const char* demuxer;  // as av_find_input_format knows it
  const char* muxer;    // as av_guess_format knows it
};

// The keys are the canonical names. canonical_audio_format returns nothing else, which is why
// entry_for and audio_format_available can use at() without a miss.
const std::unordered_map<std::string, FormatEntry>& containers() {
  static const std::unordered_map<std::string, FormatEntry> table = {
      {"wav", {"wav", "wav"}}, {"mp3", {"mp3", "mp3"}},    {"flac", {"flac", "flac"}},
      {"ogg", {"ogg", "ogg"}}, {"opus", {"ogg", "opus"}},  {"aac", {"aac", "adts"}},
      {"mp4", {"mp4", "mp4"}}, {"webm", {"webm", "webm"}}, {"aiff", {"aiff", "aiff"}},
  };
  return table;
}

// An alias is followed once, not repeatedly, so each value here has to be a key of containers()
// and not another alias.
const std::unordered_map<std::string, std::string>& aliases() {
  static const std::unordered_map<std::string, std::string> table = {
      {"mpeg", "mp3"},     {"mpga", "mp3"},    {"mpeg3", "mp3"},   {"x-mp3", "mp3"},
      {"x-mpeg", "mp3"},   {"x-wav", "wav"},   {"wave", "wav"},    {"vnd.wave", "wav"},
      {"x-pn-wav", "wav"}, {"x-flac", "flac"}, {"oga", "ogg"},     {"x-ogg", "ogg"},
      {"vorbis", "ogg"},   {"x-aac", "aac"},   {"aacp", "aac"},    {"m4a", "mp4"},
      {"x-m4a", "mp4"},    {"aif", "aiff"},    {"x-aiff", "aiff"},
  };
  return table;
}

std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

}  // namespace

std::int64_t DecodedAudio::duration_ms() const {
  // Audio without a rate lasts 0 ms, which also avoids a division by zero. Otherwise the result is
  // rounded to the nearest millisecond: 44101 frames at 44100 Hz give 1000.
  if (sample_rate <= 0) return 0;
  return static_cast<std::int64_t>(
      std::nearbyint(1000.0 * static_cast<double>(frame_count()) / sample_rate));
}

// Negative times count from the end: in audio of 10000 ms, a begin of -3000 means 7000. Times
// outside the audio are clamped to its ends, and no end means up to the full duration.
DecodedAudio DecodedAudio::slice_ms(std::int64_t begin_ms,
                                    std::optional<std::int64_t> end_ms) const {
  const std::int64_t length = duration_ms();
  auto position = [&](std::int64_t ms) {
    ms = std::clamp(ms < 0 ? length + ms : ms, std::int64_t{0}, length);
    const auto frame = static_cast<std::int64_t>(static_cast<double>(ms) * sample_rate / 1000.0);
    // The duration may have been rounded up, so its end can lie past the last frame: 43 frames at
    // 44100 Hz last 1 ms, which converts back to 44 frames. The minimum keeps the copy inside the
    // buffer.
    return std::min(frame, frame_count());
  };
  const std::int64_t first = position(begin_ms);
  // An end before the beginning gives an empty slice instead of a reversed range.
  const std::int64_t last = std::max(first, position(end_ms.value_or(length)));
  DecodedAudio out;
  out.sample_rate = sample_rate;
  out.channels = channels;
  // Positions count frames, while the vector holds one sample per channel, hence the factor.
  out.samples.assign(samples.begin() + first * channels, samples.begin() + last * channels);
  return out;
}

std::optional<std::string> canonical_audio_format(std::string_view name) {
  std::string key(name);
  // tolower is undefined for negative values, which a plain char can hold, so the character goes
  // through unsigned char first.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lookup needs the lowercase key: "X-WAV" becomes "x-wav" and then "wav". A name that is no
  // alias goes on to the container table unchanged.
  if (const auto alias = aliases().find(key); alias != aliases().end()) key = alias->second;
  if (containers().find(key) == containers().end()) return std::nullopt;
  return key;
}

#ifdef QORV_MEDIA_AUDIO

namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Containers the demuxer may be, by FFmpeg's names, in case a demuxer tries another.
constexpr const char* FORMAT_WHITELIST = "wav,mp3,flac,ogg,aac,mov,mp4,m4a,matroska,webm,aiff";
// No protocol carries this name, so any URL a demuxer constructs is refused.
constexpr const char* NO_PROTOCOL = "none";
constexpr int IO_BUFFER_SIZE = 32 * 1024;

// FFmpeg prints diagnostics about every malformed input to stderr; an application that has
// not chosen a log level of its own does not want a library's callers' bad data there.
void quiet_ffmpeg_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // AV_LOG_INFO is FFmpeg's default, so finding it is taken to mean that nobody has set a level.
    // The level is global to the process; changing it just once leaves later choices of the
    // application alone.
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
  });
}

// Every audio decoder of this build: the demuxer's stream probing may open no other (a
// container can carry video or subtitles, whose decoders the caller never asked for).
const char* audio_decoder_whitelist() {
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid.
  static const std::string names = [] {
    std::string list;
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
      if (codec->type != AVMEDIA_TYPE_AUDIO || av_codec_is_decoder(codec) == 0) continue;
      if (!list.empty()) list += ',';
      list += codec->name;
    }
    return list;
  }();
  return names.c_str();
}

// Demuxers of some formats open further resources named inside the data; none is allowed.
int refuse_open(AVFormatContext* /*context*/, AVIOContext** /*pb*/, const char* /*url*/,
                int /*flags*/, AVDictionary** /*options*/) {
  return AVERROR(EPERM);
}

// A seekable file in memory, used in one direction at a time: decoding points data at the caller's
// bytes without copying, encoding grows owned. The AVIOContext keeps this object's address, so the
// object must stay in place for as long as that context is in use.
struct MemoryFile {
  std::vector<std::uint8_t> owned;     // written data (encoding)
  const std::uint8_t* data = nullptr;  // read data (decoding)
  std::size_t size = 0;
  std::size_t position = 0;
};

int memory_read(void* opaque, std::uint8_t* buffer, int size) {
  auto* file = static_cast<MemoryFile*>(opaque);
  // Cannot wrap around, because memory_seek refuses positions beyond size and reads advance by no
  // more than what is left.
  const std::size_t left = file->size - file->position;
  // FFmpeg expects the end of the data as AVERROR_EOF, not as a count of 0.
  if (left == 0) return AVERROR_EOF;
  const std::size_t count = std::min(left, static_cast<std::size_t>(size));
  std::memcpy(buffer, file->data + file->position, count);
  file->position += count;
  return static_cast<int>(count);
}

int memory_write(void* opaque, std::uint8_t* buffer, int size) {
  auto* file = static_cast<MemoryFile*>(opaque);
  const std::size_t end = file->position + static_cast<std::size_t>(size);
  // Grows the file only when the write reaches past its end. After a seek back, 4 bytes written at
  // position 4 of a 1000-byte file replace bytes 4 to 7 and the length stays 1000, which lets a
  // muxer patch its header.
  if (end > file->owned.size()) file->owned.resize(end);
  std::memcpy(file->owned.data() + file->position, buffer, static_cast<std::size_t>(size));
  file->position = end;
  file->size = file->owned.size();
  return size;
}

std::int64_t memory_seek(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(opaque);
  // AVSEEK_FORCE is a flag that may be combined with the other values, so it has to be cleared
  // before whence is compared.
  whence &= ~AVSEEK_FORCE;
  const auto size = static_cast<std::int64_t>(file->size);
  // This is a question about the size, not a seek; the position must not move.
  if (whence == AVSEEK_SIZE) return size;
  std::int64_t target = 0;
  switch (whence) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = static_cast<std::int64_t>(file->position) + offset;
      break;
    case SEEK_END:
      target = size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  // A writer may seek past the end only to where it has written; a reader never beyond it.
  if (target < 0 || target > size) return AVERROR(EINVAL);
  file->position = static_cast<std::size_t>(target);
  return target;
}

// avio_context_free does not release the buffer, so that goes first. It is taken from the context
// because FFmpeg may have replaced the one make_io allocated.
struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoPtr = std::unique_ptr<AVIOContext, IoDeleter>;

// Sets either the read or the write callback, according to the direction, along with the seek
// callback. Until the context exists the buffer belongs to this function, which is why it is freed
// by hand when the allocation fails.
IoPtr make_io(MemoryFile& file, bool writable) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
  if (buffer == nullptr) throw std::bad_alloc();
  AVIOContext* io = avio_alloc_context(buffer, IO_BUFFER_SIZE, writable ? 1 : 0, &file,
                                       writable ? nullptr : &memory_read,
                                       writable ? &memory_write : nullptr, &memory_seek);
  if (io == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  return IoPtr(io);
}

// With AVFMT_FLAG_CUSTOM_IO set, closing the input leaves pb alone; its IoPtr releases it.
struct InputDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
// An output context is freed rather than closed, and this too leaves pb to its IoPtr.
struct OutputDeleter {
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
// FFmpeg's free functions take the address of a pointer and set it to null. Here that is the
// parameter's copy, which is enough, since unique_ptr gives up its own pointer anyway.
struct CodecDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwrDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
// A channel layout can own memory for a custom channel map, so it needs a destructor. Copying is
// disabled because two holders would release the same map.
struct LayoutHolder {
  AVChannelLayout layout{};
  LayoutHolder() = default;
  LayoutHolder(const LayoutHolder&) = delete;
  LayoutHolder& operator=(const LayoutHolder&) = delete;
  ~LayoutHolder() { av_channel_layout_uninit(&layout); }
};

using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

FramePtr new_frame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}

PacketPtr new_packet() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  return packet;
}

// A layout with a known order, so the resampler can map it; unspecified ones get the default.
void usable_layout(const AVChannelLayout& source, AVChannelLayout& out) {
  if (source.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&source) == 0) {
    // The default layout depends on the channel count alone, 2 giving stereo. A count below 1 is
    // raised to 1 so that a layout results.
    av_channel_layout_default(&out, std::max(1, source.nb_channels));
  } else {
    av_channel_layout_copy(&out, &source);
  }
}

// Returns a reference into the static table, valid for the life of the program, and stores the
// resolved name in canonical for error messages.
const FormatEntry& entry_for(std::string_view name, std::string& canonical) {
  const auto found = canonical_audio_format(name);
  if (!found) throw UnsupportedFormatError("unsupported audio format " + quoted(name));
  canonical = *found;
  return containers().at(canonical);
}

// Gathers frames of possibly changing formats into one run of interleaved 16-bit samples. Call add
// for each frame in stream order, then finish once, which moves the result out. The options and
// the format name are held by reference and must outlive the object.
class Decoder {
 public:
  Decoder(const AudioDecodeOptions& options, const std::string& format)
      : options_(options), format_(format) {}

  void add(const AVFrame& frame) {
    if (!swr_ || frame.sample_rate != in_rate_ || frame.format != in_format_ ||
        av_channel_layout_compare(&frame.ch_layout, &in_layout_.layout) != 0) {
      reconfigure(frame);
    }
    // extended_data is used instead of data because planar audio with more than 8 channels has
    // more plane pointers than data can hold.
    convert(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
  }

  DecodedAudio finish() {
    // Without a single frame there is no resampler, and the result keeps a sample rate of 0, which
    // decode_audio tests for.
    if (swr_) convert(nullptr, 0);
    return std::move(out_);
  }

 private:
  void reconfigure(const AVFrame& frame) {
    if (swr_) convert(nullptr, 0);  // drain what the old resampler holds
    // The first frame alone fixes the output's rate and layout. If a stream starts at 44100 Hz
    // stereo and changes to 48000 Hz mono, the later part is converted to 44100 Hz stereo, so the
    // buffer stays uniform.
    if (out_.sample_rate == 0) {
      out_.sample_rate = frame.sample_rate;
      usable_layout(frame.ch_layout, out_layout_.layout);
      out_.channels = out_layout_.layout.nb_channels;
    }
    // The old layout may own memory, so it is released before being overwritten.
    av_channel_layout_uninit(&in_layout_.layout);
    usable_layout(frame.ch_layout, in_layout_.layout);
    in_rate_ = frame.sample_rate;
    in_format_ = frame.format;
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &out_layout_.layout, AV_SAMPLE_FMT_S16, out_.sample_rate,
                            &in_layout_.layout, static_cast<AVSampleFormat>(frame.format),
                            frame.sample_rate, 0, nullptr) < 0) {
      throw CorruptDataError("cannot convert the " + format_ + " audio's samples");
    }
    // Ownership passes to swr_ before swr_init, so a failed initialization does not leak the
    // context.
    swr_.reset(swr);
    if (const int error = swr_init(swr); error < 0) {
      throw CorruptDataError("cannot convert the " + format_ +
                             " audio's samples: " + av_error_text(error));
    }
  }

  // Appends converted samples straight to the output; a null input with count 0 drains the
  // resampler. The vector is first grown to the most the resampler may deliver, then cut to what
  // it did deliver.
  void convert(const std::uint8_t** input, int count) {
    const int room = swr_get_out_samples(swr_.get(), count);
    if (room <= 0) return;
    const std::size_t start = out_.samples.size();
    // The limit is tested on the upper bound, before memory is taken. Room for 1152 stereo frames
    // adds 1152 * 2 * 2 = 4608 bytes to what is already held.
    const std::size_t needed =
        (start + static_cast<std::size_t>(room) * out_.channels) * sizeof(std::int16_t);
    if (needed > options_.max_decoded_bytes) {
      throw TooMuchAudioError("decoded " + format_ + " audio is larger than " +
                              std::to_string(options_.max_decoded_bytes) + " bytes");
    }
    out_.samples.resize(start + static_cast<std::size_t>(room) * out_.channels);
    // Computed after the resize, which may have moved the samples.
    auto* target = reinterpret_cast<std::uint8_t*>(out_.samples.data() + start);
    const int made = swr_convert(swr_.get(), &target, room, input, count);
    if (made < 0) {
      out_.samples.resize(start);
      throw CorruptDataError("cannot convert the " + format_ +
                             " audio's samples: " + av_error_text(made));
    }
    out_.samples.resize(start + static_cast<std::size_t>(made) * out_.channels);
  }

  const AudioDecodeOptions& options_;
  const std::string& format_;
  DecodedAudio out_;
  SwrPtr swr_;
  LayoutHolder in_layout_;
  LayoutHolder out_layout_;
  int in_rate_ = 0;
  int in_format_ = -1;
};

// Prefers 16-bit samples, interleaved and then planar, since the source is 16-bit and then keeps
// its depth. An encoder offering neither gets the first format it lists, and one without a list
// gets interleaved 16-bit.
AVSampleFormat choose_sample_format(const AVCodec& codec) {
  if (codec.sample_fmts == nullptr) return AV_SAMPLE_FMT_S16;
  for (const AVSampleFormat* f = codec.sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_S16) return *f;
  }
  for (const AVSampleFormat* f = codec.sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_S16P) return *f;
  }
  return codec.sample_fmts[0];
}

// Picks the wanted rate if supported, else the nearest higher one, else the highest. With 48000,
// 24000 and 16000 supported, 44100 gives 48000, which loses no treble, and 96000 gives 48000 too.
// The list ends with 0, and above stays 0 while no higher rate is found.
int choose_sample_rate(const AVCodec& codec, int wanted) {
  if (codec.supported_samplerates == nullptr) return wanted;
  int above = 0;
  int highest = 0;
  for (const int* r = codec.supported_samplerates; *r != 0; ++r) {
    if (*r == wanted) return wanted;
    if (*r > wanted && (above == 0 || *r < above)) above = *r;
    highest = std::max(highest, *r);
  }
  return above != 0 ? above : highest;
}

// An exact channel count wins at once. With mono and stereo on offer, 6 channels become stereo;
// with stereo alone, 1 channel finds nothing narrower and falls back to the first entry. The list
// ends with a layout of 0 channels.
void choose_layout(const AVCodec& codec, int channels, AVChannelLayout& out) {
  if (codec.ch_layouts == nullptr) {
    av_channel_layout_default(&out, channels);
    return;
  }
  const AVChannelLayout* best = nullptr;
  for (const AVChannelLayout* l = codec.ch_layouts; l->nb_channels != 0; ++l) {
    if (l->nb_channels == channels) {
      best = l;
      break;
    }
    // Otherwise the widest layout that does not add channels, else the first one.
    if (l->nb_channels < channels && (best == nullptr || l->nb_channels > best->nb_channels))
      best = l;
  }
  if (best == nullptr) best = codec.ch_layouts;
  av_channel_layout_copy(&out, best);
}

// Passes frames through the codec and writes the resulting packets to the muxer. It holds
// references to all of its parts, so they must outlive it, and the container header must be
// written before the first send.
class Encoder {
 public:
  Encoder(AVFormatContext& output, AVCodecContext& codec, AVStream& stream,
          const std::string& format)
      : output_(output), codec_(codec), stream_(stream), format_(format), packet_(new_packet()) {}

  // A null frame starts the flush. The loop then runs until AVERROR_EOF, while after a normal
  // frame it ends at EAGAIN, when the codec wants more input; one frame may yield no packet or
  // several.
  void send(AVFrame* frame) {
    if (const int error = avcodec_send_frame(&codec_, frame); error < 0) fail("encoding", error);
    while (true) {
      const int error = avcodec_receive_packet(&codec_, packet_.get());
      if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return;
      if (error < 0) fail("encoding", error);
      // The muxer may count time in other units than the codec. With 1/48000 for the codec and
      // 1/1000 for the stream, a timestamp of 960 becomes 20.
      av_packet_rescale_ts(packet_.get(), codec_.time_base, stream_.time_base);
      packet_->stream_index = stream_.index;
      // This call takes over the packet's data and leaves the packet blank, so it can be reused in
      // the next round without an unref.
      if (const int written = av_interleaved_write_frame(&output_, packet_.get()); written < 0) {
        fail("writing", written);
      }
    }
  }

  [[noreturn]] void fail(const char* step, int error) const {
    throw EncodeFailedError(std::string(step) + " " + format_ +
                            " audio failed: " + av_error_text(error));
  }

 private:
  AVFormatContext& output_;
  AVCodecContext& codec_;
  AVStream& stream_;
  const std::string& format_;
  PacketPtr packet_;
};

}  // namespace

bool audio_codecs_available() {
  return true;
}

// Available means a demuxer for reading, plus a muxer and an encoder for that muxer's default
// audio codec, the same one encode_audio uses. Whether a decoder exists is not looked up.
bool audio_format_available(std::string_view name) {
  const auto canonical = canonical_audio_format(name);
  if (!canonical) return false;
  const FormatEntry& entry = containers().at(*canonical);
  const AVOutputFormat* muxer = av_guess_format(entry.muxer, nullptr, nullptr);
  return av_find_input_format(entry.demuxer) != nullptr && muxer != nullptr &&
         avcodec_find_encoder(muxer->audio_codec) != nullptr;
}

DecodedAudio decode_audio(std::span<const std::uint8_t> data, std::string_view format,
                          const AudioDecodeOptions& options) {
  quiet_ffmpeg_logs();
  std::string canonical;
  const FormatEntry& entry = entry_for(format, canonical);
  const AVInputFormat* demuxer = av_find_input_format(entry.demuxer);
  if (demuxer == nullptr)
    throw UnsupportedFormatError("this build cannot read " + canonical + " audio");

  MemoryFile file;
  file.data = data.data();
  file.size = data.size();
  // The memory file, the I/O context and the input are declared in this order because they are
  // destroyed in reverse: the demuxer has to close while the other two still exist.
  IoPtr io = make_io(file, false);

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw std::bad_alloc();
  raw->pb = io.get();
  // Marks pb as the caller's, so FFmpeg does not close it.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = &refuse_open;
  // The context frees these option strings itself, so each must be its own av_malloc copy and not
  // a pointer to a constant.
  raw->format_whitelist = av_strdup(FORMAT_WHITELIST);
  raw->protocol_whitelist = av_strdup(NO_PROTOCOL);
  raw->codec_whitelist = av_strdup(audio_decoder_whitelist());
  // On failure avformat_open_input frees the context itself.
  if (const int error = avformat_open_input(&raw, nullptr, demuxer, nullptr); error < 0) {
    throw CorruptDataError("cannot read " + canonical + " audio: " + av_error_text(error));
  }
  std::unique_ptr<AVFormatContext, InputDeleter> input(raw);
  // Reads ahead to fill in stream parameters that some containers do not state in their header.
  if (const int error = avformat_find_stream_info(input.get(), nullptr); error < 0) {
    throw CorruptDataError("cannot read " + canonical + " audio: " + av_error_text(error));
  }
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  // The data does contain audio here, only in a codec this build lacks, so it is reported as
  // unsupported and not as corrupt.
  if (index == AVERROR_DECODER_NOT_FOUND) {
    throw UnsupportedFormatError("no decoder for the audio stream of this " + canonical + " data");
  }
  if (index < 0) throw CorruptDataError("no audio stream in this " + canonical + " data");

  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) throw std::bad_alloc();
  if (const int error =
          avcodec_parameters_to_context(context.get(), input->streams[index]->codecpar);
      error < 0) {
    throw CorruptDataError("cannot read " + canonical + " audio: " + av_error_text(error));
  }
  context->thread_count = 1;
  if (const int error = avcodec_open2(context.get(), codec, nullptr); error < 0) {
    throw CorruptDataError("cannot open the " + std::string(codec->name) +
                           " decoder: " + av_error_text(error));
  }

  Decoder decoder(options, canonical);
  FramePtr frame = new_frame();
  PacketPtr packet = new_packet();
  // Damage counts only when no frame at all came out; see the check after finish.
  int bad_packets = 0;
  // Takes every frame the codec has ready, as one packet may hold several. EAGAIN means it needs
  // another packet and AVERROR_EOF that the flush is complete; any other error counts as damage
  // and ends this round only.
  auto drain = [&] {
    while (true) {
      const int error = avcodec_receive_frame(context.get(), frame.get());
      if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return;
      if (error < 0) {
        ++bad_packets;
        return;
      }
      decoder.add(*frame);
      av_frame_unref(frame.get());
    }
  };
  while (true) {
    const int error = av_read_frame(input.get(), packet.get());
    if (error == AVERROR_EOF) break;
    if (error < 0)
      throw CorruptDataError("cannot read " + canonical + " audio: " + av_error_text(error));
    // Packets of other streams, such as video, are read and dropped.
    if (packet->stream_index == index) {
      // A damaged packet is skipped, as players do; the rest of the stream still decodes.
      if (avcodec_send_packet(context.get(), packet.get()) < 0) ++bad_packets;
      drain();
    }
    av_packet_unref(packet.get());
  }
  // A null packet tells the codec that the input has ended, so it releases delayed frames. This
  // has to come before finish, which drains the resampler those frames still pass through.
  avcodec_send_packet(context.get(), nullptr);
  drain();
  DecodedAudio audio = decoder.finish();
  if (audio.sample_rate == 0) {
    if (bad_packets > 0)
      throw CorruptDataError("cannot decode " + canonical + " audio: no valid frame");
    // A stream without frames is empty audio, at the rate its header gives.
    audio.sample_rate = std::max(1, context->sample_rate);
    audio.channels = std::max(1, context->ch_layout.nb_channels);
  }
  return audio;
}

std::vector<std::uint8_t> encode_audio(const DecodedAudio& audio, std::string_view format,
                                       std::optional<int> bitrate_kbps) {
  // The samples must form whole frames: 5 samples in 2 channels are refused. A rate or channel
  // count of 0 is refused as well.
  if (audio.sample_rate <= 0 || audio.channels <= 0 ||
      audio.samples.size() % static_cast<std::size_t>(audio.channels) != 0) {
    throw InvalidArgumentError("audio of " + std::to_string(audio.channels) + " channels at " +
                               std::to_string(audio.sample_rate) + " Hz holds " +
                               std::to_string(audio.samples.size()) + " samples");
  }
  if (bitrate_kbps && *bitrate_kbps <= 0) {
    throw InvalidArgumentError("bitrate must be positive, got " + std::to_string(*bitrate_kbps) +
                               "k");
  }
  quiet_ffmpeg_logs();
  std::string canonical;
  const FormatEntry& entry = entry_for(format, canonical);
  const AVOutputFormat* muxer = av_guess_format(entry.muxer, nullptr, nullptr);
  if (muxer == nullptr)
    throw UnsupportedFormatError("this build cannot write " + canonical + " audio");
  const AVCodec* codec = avcodec_find_encoder(muxer->audio_codec);
  if (codec == nullptr)
    throw UnsupportedFormatError("this build has no encoder for " + canonical + " audio");

  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) throw std::bad_alloc();
  context->sample_fmt = choose_sample_format(*codec);
  context->sample_rate = choose_sample_rate(*codec, audio.sample_rate);
  choose_layout(*codec, audio.channels, context->ch_layout);
  // Timestamps thus count samples at the encoder's rate, which may differ from the source's.
  context->time_base = AVRational{1, context->sample_rate};
  context->thread_count = 1;
  // 128 becomes 128000 bits per second. Without a bitrate the encoder keeps its own default.
  if (bitrate_kbps) context->bit_rate = static_cast<std::int64_t>(*bitrate_kbps) * 1000;
  // Containers such as MP4 keep the codec's setup data in their header and not in the packets. The
  // flag takes effect when the codec is opened, so it must be set before.
  if ((muxer->flags & AVFMT_GLOBALHEADER) != 0) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int error = avcodec_open2(context.get(), codec, nullptr); error < 0) {
    std::string setting = bitrate_kbps ? " at " + std::to_string(*bitrate_kbps) + "k" : "";
    throw EncodeFailedError("cannot encode " + canonical + " audio" + setting + " with " +
                            codec->name + ": " + av_error_text(error));
  }

  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, muxer, nullptr, nullptr) < 0 || raw == nullptr) {
    throw std::bad_alloc();
  }
  std::unique_ptr<AVFormatContext, OutputDeleter> output(raw);
  MemoryFile file;
  IoPtr io = make_io(file, true);
  output->pb = io.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  output->io_open = &refuse_open;
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (stream == nullptr) throw std::bad_alloc();
  // This is only a hint: writing the header may change the stream's time base, which is why
  // Encoder rescales each packet.
  stream->time_base = context->time_base;
  // Copied after the codec is opened, since opening can produce setup data the container header
  // needs.
  if (const int error = avcodec_parameters_from_context(stream->codecpar, context.get());
      error < 0) {
    throw EncodeFailedError("cannot write " + canonical + " audio: " + av_error_text(error));
  }
  if (const int error = avformat_write_header(output.get(), nullptr); error < 0) {
    throw EncodeFailedError("cannot write " + canonical + " audio: " + av_error_text(error));
  }

  LayoutHolder source_layout;
  // The audio carries a channel count but no layout, so FFmpeg's default order for that count is
  // assumed, for instance 5.1 for 6 channels.
  av_channel_layout_default(&source_layout.layout, audio.channels);
  SwrContext* swr_raw = nullptr;
  // One resampler changes layout, sample format and rate together, from the 16-bit source to what
  // was chosen for the encoder.
  if (swr_alloc_set_opts2(&swr_raw, &context->ch_layout, context->sample_fmt, context->sample_rate,
                          &source_layout.layout, AV_SAMPLE_FMT_S16, audio.sample_rate, 0,
                          nullptr) < 0) {
    throw EncodeFailedError("cannot convert samples for " + canonical + " audio");
  }
  SwrPtr swr(swr_raw);
  if (const int error = swr_init(swr.get()); error < 0) {
    throw EncodeFailedError("cannot convert samples for " + canonical +
                            " audio: " + av_error_text(error));
  }

  const bool variable = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
  // Opening the codec sets frame_size: an AAC encoder typically wants 1024 samples per frame,
  // while PCM leaves it at 0. Where the encoder accepts any size, 4096 is used.
  const int frame_size = context->frame_size > 0 && !variable ? context->frame_size : 4096;
  const int channels = context->ch_layout.nb_channels;
  // The given size is only the initial capacity; writing enlarges the FIFO when needed.
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo(
      av_audio_fifo_alloc(context->sample_fmt, channels, frame_size));
  if (!fifo) throw std::bad_alloc();
  Encoder encoder(*output, *context, *stream, canonical);
  std::int64_t pts = 0;

  // Moves count samples per channel from the FIFO into a new frame and encodes it. The caller
  // makes sure the FIFO holds that many.
  auto emit = [&](int count, bool last) {
    FramePtr frame = new_frame();
    frame->nb_samples = count;
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    // Fixed-size encoders take a short frame only at the end, and only when they say so.
    if (last && !variable && context->frame_size > 0 &&
        (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) == 0) {
      // With a frame size of 1024 and 300 samples left, the frame is made 1024 long and its last
      // 724 samples stay silent.
      frame->nb_samples = context->frame_size;
    }
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
    // The whole frame is silenced before the real samples are read over its start, so padding
    // never holds uninitialized memory.
    av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, channels,
                           context->sample_fmt);
    if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->extended_data), count) <
        count) {
      throw EncodeFailedError("cannot buffer " + canonical + " audio");
    }
    // Frames of 1024 get the timestamps 0, 1024, 2048 and so on; padding counts as time as well.
    frame->pts = pts;
    pts += frame->nb_samples;
    encoder.send(frame.get());
  };

  // Converts one chunk of source samples (or drains the resampler) into the FIFO.
  std::uint8_t** converted = nullptr;
  int converted_room = 0;
  // The samples of all planes lie in one block that starts at converted[0], with the array of
  // plane pointers allocated apart, hence two frees in this order. Both pointers end up null, so a
  // repeated call does nothing.
  auto free_converted = [&] {
    if (converted != nullptr) av_freep(&converted[0]);
    av_freep(&converted);
  };
  // A null input with count 0 drains the resampler. Full frames are encoded at once, so between
  // calls the FIFO holds fewer than frame_size samples per channel.
  auto push = [&](const std::int16_t* input, int count) {
    const int room = swr_get_out_samples(swr.get(), count);
    if (room <= 0) return;
    // The buffer is kept from call to call and replaced only when a chunk may need more room.
    if (room > converted_room) {
      free_converted();
      if (av_samples_alloc_array_and_samples(&converted, nullptr, channels, room,
                                             context->sample_fmt, 0) < 0) {
        throw std::bad_alloc();
      }
      converted_room = room;
    }
    const auto* source = reinterpret_cast<const std::uint8_t*>(input);
    const int made =
        swr_convert(swr.get(), converted, room, input != nullptr ? &source : nullptr, count);
    if (made < 0) throw EncodeFailedError("cannot convert samples for " + canonical + " audio");
    if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted), made) < made) {
      throw std::bad_alloc();
    }
    while (av_audio_fifo_size(fifo.get()) >= frame_size) emit(frame_size, false);
  };

  try {
    constexpr std::int64_t CHUNK = 8192;
    const std::int64_t frames = audio.frame_count();
    // Chunks keep the conversion buffer small and the count within an int: 20000 frames go in as
    // 8192, 8192 and 3616.
    for (std::int64_t at = 0; at < frames; at += CHUNK) {
      push(audio.samples.data() + at * audio.channels,
           static_cast<int>(std::min(CHUNK, frames - at)));
    }
    push(nullptr, 0);
    // Runs after the resampler is drained. Less than one full frame can be left, so a single short
    // frame is enough.
    if (const int left = av_audio_fifo_size(fifo.get()); left > 0) emit(left, true);
    free_converted();
  } catch (...) {
    // The conversion buffer is a raw allocation without an owner, so it is freed on this path as
    // well as on the normal one.
    free_converted();
    throw;
  }
  // Flushes the codec after the last frame and before the trailer, as no packet may follow the
  // trailer.
  encoder.send(nullptr);
  // Some muxers seek back here to fill in sizes in the header, which is why the memory file can
  // seek while writing.
  if (const int error = av_write_trailer(output.get()); error < 0) encoder.fail("finishing", error);
  // Bytes still in the I/O buffer reach file.owned only through this flush, so it must precede the
  // move.
  avio_flush(io.get());
  // A member of a local object is not moved implicitly on return; without std::move the encoded
  // bytes would be copied.
  return std::move(file.owned);
}

#else  // built without FFmpeg's libraries

// Callers can ask this before converting anything. Resolving format names and slicing audio need
// no FFmpeg and work in this build too.
bool audio_codecs_available() {
  return false;
}
bool audio_format_available(std::string_view) {
  return false;
}

// The name is not checked here, so known and unknown formats alike end in UnsupportedFormatError.
DecodedAudio decode_audio(std::span<const std::uint8_t>, std::string_view format,
                          const AudioDecodeOptions&) {
  throw UnsupportedFormatError("this build cannot decode audio (" + quoted(format) + ")");
}

std::vector<std::uint8_t> encode_audio(const DecodedAudio&, std::string_view format,
                                       std::optional<int>) {
  throw UnsupportedFormatError("this build cannot encode audio (" + quoted(format) + ")");
}

#endif

}  // namespace qorv_support::media
