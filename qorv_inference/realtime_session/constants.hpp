// The realtime media constants: InputAudioConfig, InputImageConfig, NoiseThreshold,
// OutputAudioConfig.
#pragma once

#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/constants/image.hpp"
