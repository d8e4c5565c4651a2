#pragma once

#include <array>

namespace quorvell {

// The named channels between the application logic and the host program.
namespace host_channels {

inline constexpr const char* kPowerState = "quorvell/power_state"; // event channel
inline constexpr const char* kChildWindow = "quorvell/child_window";
inline constexpr const char* kScreenPrivacy = "quorvell/screen_privacy";
inline constexpr const char* kClipboardGuard = "quorvell/clipboard_guard";
inline constexpr const char* kDockBadge = "quorvell/dock_badge";
inline constexpr const char* kLoginItem = "quorvell/login_item";
inline constexpr const char* kGlobalHotkey = "quorvell/global_hotkey";
inline constexpr const char* kUpdates = "quorvell/updates";
inline constexpr const char* kImagePrep = "quorvell/image_prep";
inline constexpr const char* kPdfRender = "quorvell/pdf_render";
inline constexpr const char* kTranslate = "quorvell/translate";
inline constexpr const char* kSpeechTranscribe = "quorvell/speech_transcribe";
inline constexpr const char* kMusicTags = "quorvell/music_tags";
inline constexpr const char* kAudioTest = "quorvell/audio_test";

// Channels the logic calls that no desktop host answers: every call gets the
// no-handler outcome, and every caller absorbs it.
inline constexpr std::array<const char*, 8> kWithoutHandler = {
    "quorvell/log",
    "quorvell/battery",
    "quorvell/reliability",
    "quorvell/file_open",
    "quorvell/media_store",
    "quorvell/msg_notif",
    "quorvell/smart_edit",
    "quorvell/spell_languages",
};

} // namespace host_channels

} // namespace quorvell
