/*
 * Turns an audio file into 16-bit mono PCM in pieces the size of one source frame. The constructor
 * opens the container, picks a stream and sets up decoder and resampler; after that next_chunk
 * pulls a frame through next_frame and hands it to resample. These steps work on the one Impl,
 * whose packet and frame are reused for each read. Once next_chunk has returned nullopt, flush
 * fetches the samples the resampler kept back for its filter.
 */
#include "qorv_inference/realtime_session/input_streamer/audio_file_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <stdexcept>

#include "qorv_inference/realtime_session/constants/audio.hpp"

namespace qorv_inference::realtime_session::input_streamer::detail {

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace

struct AudioFileDecoder::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool input_done = false;    // every packet sent, decoder drained of input
  bool decoder_done = false;  // decoder reported its end

  // Also cleans up after a constructor that threw halfway: impl_ is complete by then, and each of
  // these calls accepts a pointer that is still null.
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  // A null `in` tells the resampler that no more input comes, so it gives out its delayed samples.
  // The capacity is an upper bound and the result is cut to what was really written: 1024 samples
  // at 48 kHz become about 341 at 16 kHz, or 682 bytes.
  std::string resample(const AVFrame* in) {
    const int in_samples = in ? in->nb_samples : 0;
    const int capacity = swr_get_out_samples(swr, in_samples);
    if (capacity <= 0) return std::string();
    std::string out(static_cast<std::size_t>(capacity) * 2, '\0');
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    const int n = swr_convert(swr, &dst, capacity, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                              in_samples);
    if (n < 0) throw std::runtime_error(av_text(n));
    out.resize(static_cast<std::size_t>(n) * 2);
    return out;
  }

  // The next decoded frame, or false at the end of the stream.
  bool next_frame() {
    // The decoder is asked first, since one packet can hold several frames or none; a new packet
    // is read only on EAGAIN.
    for (;;) {
      const int r = avcodec_receive_frame(codec, frame);
      if (r == 0) return true;
      if (r == AVERROR_EOF) return false;
      if (r != AVERROR(EAGAIN)) throw std::runtime_error(av_text(r));
      if (input_done) return false;
      const int read = av_read_frame(format, packet);
      if (read == AVERROR_EOF) {
        input_done = true;
        // A null packet starts draining: the decoder then hands over the frames it delayed and
        // ends with AVERROR_EOF.
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (read < 0) throw std::runtime_error(av_text(read));
      if (packet->stream_index == stream) {
        const int sent = avcodec_send_packet(codec, packet);
        // The decoder keeps its own reference, so the packet is released before `sent` can throw.
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) throw std::runtime_error(av_text(sent));
      } else {
        av_packet_unref(packet);
      }
    }
  }
};

AudioFileDecoder::AudioFileDecoder(const std::string& path) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  int r = avformat_open_input(&d.format, path.c_str(), nullptr, nullptr);
  if (r < 0) throw std::runtime_error("[Errno " + std::to_string(-r) + "] " + av_text(r) + ": '" + path + "'");
  r = avformat_find_stream_info(d.format, nullptr);
  if (r < 0) throw std::runtime_error(av_text(r));
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    if (d.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      d.stream = static_cast<int>(i);
      break;
    }
  }
  if (d.stream < 0) throw std::runtime_error("no audio stream in '" + path + "'");
  const AVCodecParameters* par = d.format->streams[d.stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) throw std::runtime_error("no decoder for the audio stream of '" + path + "'");
  d.codec = avcodec_alloc_context3(decoder);
  if (!d.codec) throw std::bad_alloc();
  if ((r = avcodec_parameters_to_context(d.codec, par)) < 0) throw std::runtime_error(av_text(r));
  if ((r = avcodec_open2(d.codec, decoder, nullptr)) < 0) throw std::runtime_error(av_text(r));
  // Some files give only a channel count. The resampler needs a real layout to mix down from, so
  // the usual one is assumed, stereo for 2 channels.
  if (d.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&d.codec->ch_layout, d.codec->ch_layout.nb_channels);
  }
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  r = swr_alloc_set_opts2(&d.swr, &mono, AV_SAMPLE_FMT_S16, constants::InputAudioConfig::SAMPLE_RATE,
                          &d.codec->ch_layout, d.codec->sample_fmt, d.codec->sample_rate, 0, nullptr);
  if (r < 0 || swr_init(d.swr) < 0) throw std::runtime_error("cannot create the audio resampler");
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) throw std::bad_alloc();
}

AudioFileDecoder::~AudioFileDecoder() = default;

std::optional<std::string> AudioFileDecoder::next_chunk() {
  if (!impl_->next_frame()) return std::nullopt;
  std::string pcm = impl_->resample(impl_->frame);
  av_frame_unref(impl_->frame);
  return pcm;
}

std::string AudioFileDecoder::flush() { return impl_->resample(nullptr); }

}  // namespace qorv_inference::realtime_session::input_streamer::detail
