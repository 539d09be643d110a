/*
 * Reads a video input through FFmpeg and gives each decoded frame as a tightly packed RGB image.
 * The constructor opens the input with the interrupt flag already attached, then readies the
 * decoder of the first video stream; read_frame alternates between decoder and demuxer until a
 * picture comes out and to_rgb converts it. The calls share one packet, one frame and one scaler
 * held in Impl. After read_frame has returned nullopt, restart must clear the drained decoder
 * before more frames can come.
 */
#include "qorv_inference/realtime_session/input_streamer/camera_device.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <mutex>
#include <stdexcept>

namespace qorv_inference::realtime_session::input_streamer::detail {

namespace {

std::string camera_av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// FFmpeg polls this during blocking work; a nonzero result makes it abort with an error, which
// reaches the caller as std::runtime_error. A null flag means no interruption.
int interrupted(void* opaque) {
  const auto* flag = static_cast<const std::atomic<bool>*>(opaque);
  return flag && flag->load() ? 1 : 0;
}

}  // namespace

struct CameraDevice::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwsContext* sws = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool input_done = false;

  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  qorv_support::media::Image to_rgb() {
    const int w = frame->width, h = frame->height;
    // The scaler is reused while size and pixel format stay the same and rebuilt when the frames
    // change.
    sws = sws_getCachedContext(sws, w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB24,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) throw std::runtime_error("cannot convert the frame's pixel format");
    qorv_support::media::Image image;
    image.width = w;
    image.height = h;
    image.channels = 3;
    // The cast comes first so that the product is computed in size_t. A 640x480 frame takes 921600
    // bytes in rows of 1920, without padding.
    image.pixels.resize(static_cast<std::size_t>(w) * h * 3);
    std::uint8_t* dst[1] = {image.pixels.data()};
    const int stride[1] = {w * 3};
    sws_scale(sws, frame->data, frame->linesize, 0, h, dst, stride);
    return image;
  }
};

CameraDevice::CameraDevice(const std::string& path, const std::string& input_format, int fps,
                           const std::atomic<bool>* interrupt)
    : impl_(std::make_unique<Impl>()) {
  static std::once_flag registered;
  std::call_once(registered, [] { avdevice_register_all(); });
  auto& d = *impl_;
  const AVInputFormat* format = av_find_input_format(input_format.c_str());
  if (!format) throw std::runtime_error("unknown input format '" + input_format + "'");
  // Allocated by hand, because the callback must be in place before the open, which can block too.
  // If the open fails, FFmpeg frees this context and nulls the pointer, so ~Impl does not free it
  // again.
  d.format = avformat_alloc_context();
  if (!d.format) throw std::bad_alloc();
  d.format->interrupt_callback.callback = interrupted;
  // Only the address is kept: the flag has to outlive the device.
  d.format->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(interrupt);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "framerate", std::to_string(fps).c_str(), 0);
  int r = avformat_open_input(&d.format, path.c_str(), format, &options);
  // FFmpeg leaves options it did not use in the dictionary; freeing it before the check covers the
  // failing path as well.
  av_dict_free(&options);
  if (r < 0) throw std::runtime_error(camera_av_text(r) + ": '" + path + "'");
  if ((r = avformat_find_stream_info(d.format, nullptr)) < 0) throw std::runtime_error(camera_av_text(r));
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    if (d.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      d.stream = static_cast<int>(i);
      break;
    }
  }
  if (d.stream < 0) throw std::runtime_error("no video stream in '" + path + "'");
  const AVCodecParameters* par = d.format->streams[d.stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) throw std::runtime_error("no decoder for the video stream");
  d.codec = avcodec_alloc_context3(decoder);
  if (!d.codec) throw std::bad_alloc();
  if ((r = avcodec_parameters_to_context(d.codec, par)) < 0) throw std::runtime_error(camera_av_text(r));
  if ((r = avcodec_open2(d.codec, decoder, nullptr)) < 0) throw std::runtime_error(camera_av_text(r));
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) throw std::bad_alloc();
}

CameraDevice::~CameraDevice() = default;

std::optional<qorv_support::media::Image> CameraDevice::read_frame() {
  auto& d = *impl_;
  for (;;) {
    const int r = avcodec_receive_frame(d.codec, d.frame);
    if (r == 0) {
      auto image = d.to_rgb();
      av_frame_unref(d.frame);
      return image;
    }
    if (r == AVERROR_EOF) return std::nullopt;
    if (r != AVERROR(EAGAIN)) throw std::runtime_error(camera_av_text(r));
    if (d.input_done) return std::nullopt;
    const int read = av_read_frame(d.format, d.packet);
    if (read == AVERROR_EOF) {
      d.input_done = true;
      avcodec_send_packet(d.codec, nullptr);
      continue;
    }
    if (read < 0) throw std::runtime_error(camera_av_text(read));
    if (d.packet->stream_index == d.stream) {
      const int sent = avcodec_send_packet(d.codec, d.packet);
      av_packet_unref(d.packet);
      if (sent < 0 && sent != AVERROR(EAGAIN)) throw std::runtime_error(camera_av_text(sent));
    } else {
      av_packet_unref(d.packet);
    }
  }
}

void CameraDevice::restart() {
  // A drained decoder answers AVERROR_EOF until it is flushed.
  avcodec_flush_buffers(impl_->codec);
  impl_->input_done = false;
}

}  // namespace qorv_inference::realtime_session::input_streamer::detail
