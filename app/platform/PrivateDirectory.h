// Per-user private folders. A shared /tmp lets other users pre-create our
// folders or plant links in them, so every folder we keep files in is made
// 0700 and then checked with lstat: a real folder (not a link), owned by us,
// with no group or other access.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace curalis::platform {

// Why a folder was refused; Ok when it can be used.
enum class DirectoryCheck { Ok, Missing, NotADirectory, SymbolicLink, OtherOwner, OpenMode, Error };
const char* describe(DirectoryCheck check);

// lstat check of an existing folder: owner = effective uid, mode & 077 == 0, not a link.
DirectoryCheck checkPrivateDirectory(const std::filesystem::path& dir);

// Why `dir` was refused with `check`, for a person, from what lies there
// now: "/tmp/curalis-1000: owned by another user (uid 1001, mode 0700)",
// ": a symbolic link (to /x)", ": open to other users (mode 0777)".
std::string describeRefusal(const std::filesystem::path& dir, DirectoryCheck check);

// What a refusal is, to say it once: the folder and the kind of refusal,
// never what lies there (a link's target is another user's text, and
// changes as often as that user likes).
std::string refusalKind(const std::filesystem::path& dir, DirectoryCheck check);

// Prints `line` on standard error the first time a refusal of `kind` comes
// in this process; later ones of that kind are not said again. At most
// kMostRefusalKinds kinds are kept, so what is kept stays bounded whatever
// is refused; past them one line says that further refusals are not said.
inline constexpr std::size_t kMostRefusalKinds = 32;
void sayRefusalOnce(const std::string& kind, const std::string& line);

// Creates `dir` (mode 0700) when missing and checks it. Missing parents are
// created 0700 too when `withParents`. Returns Ok only when the folder can
// safely hold our files.
DirectoryCheck makePrivateDirectory(const std::filesystem::path& dir, bool withParents = false);

// The per-user private temporary folder: $TMPDIR when it is ours and private,
// else <systemTemp>/curalis-<uid> made 0700 and checked. None when neither
// is safe, with the folders refused and why in `refusal` when given, and
// their refusalKind()s in `kind`.
std::optional<std::filesystem::path> privateTemporaryDirectory(std::string* refusal = nullptr,
                                                               std::string* kind = nullptr);
// The same with the inputs given (tests): `tmpdirEnv` as $TMPDIR (may be
// empty) and `systemTemp` in place of /tmp.
std::optional<std::filesystem::path> privateTemporaryDirectory(const std::string& tmpdirEnv,
                                                               const std::filesystem::path& systemTemp,
                                                               std::string* refusal = nullptr,
                                                               std::string* kind = nullptr);

}  // namespace curalis::platform
