// The realtime component: announces the packages that its own libraries stand in for, so a
// program that links only this component (no media component) can build the sessions that
// resample and decode audio. Its link option keeps this unit in the program (nothing else
// refers to it).
#include "qorv_core/optional_packages.hpp"
#include "qorv_support/media/resampler.hpp"

// Named, not unnamed: this unit joins the realtime folder's unity build.
namespace qorv_inference::realtime_component {

#if defined(QORV_HAS_RT_AVFORMAT) && defined(QORV_HAS_RT_AVCODEC) && \
    defined(QORV_HAS_RT_AVUTIL) && defined(QORV_HAS_RT_SWRESAMPLE)
constexpr bool HAS_FFMPEG = true;
#else
constexpr bool HAS_FFMPEG = false;
#endif

[[maybe_unused]] const bool announced = [] {
  if (qorv_support::media::resampler_available()) qorv_core::provide_optional_packages({"soxr"});
  if (HAS_FFMPEG) qorv_core::provide_optional_packages({"pydub", "av"});
  return true;
}();

}  // namespace qorv_inference::realtime_component

extern "C" void qorv_inference_realtime_component() {}
