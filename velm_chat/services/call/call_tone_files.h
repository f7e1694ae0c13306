#pragma once

#include <QString>

// The call tones as small WAV files, made on first use under the temporary folder: no
// downloaded or shipped sound.
namespace velm::chat::call_tone_files {

enum class Tone { ringback, ringtone, busy, hangup };

// "sounds/ringback.wav", "sounds/ringtone.wav", …, below the temporary folder; written when missing. Throws
// std::runtime_error when the file cannot be written.
QString pathFor(Tone tone);

}  // namespace velm::chat::call_tone_files
