// The schemas found: the files of the schema folders, read in order, less the files that break
// a rule and the paths that two files describe differently.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "persist/schema.h"
#include "printable.h"
#include "schema_file.h"
#include "schema_rule.h"
#include "small_file.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace persist {
namespace {

#if defined(_WIN32)
// Gathers schema entries from folders and judges writes against them. Schemas::folders says where
// to look, fromFolders parses the files found there in order, and Impl::take merges their entries,
// withdrawing a path or prefix that two files describe differently. A folder or file that raises
// StoreError is recorded as refused and the reading goes on. Afterwards, of picks the single entry
// for a path, and refusal and checked both hand it to judged, so they cannot disagree about a
// value.
constexpr char folderSeparator = ';';
#else
constexpr char folderSeparator = ':';
#endif

// Empty parts are dropped, so with ':' as separator "/a::/b" gives "/a" and "/b", and callers may
// look at the first character of a part unchecked.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end = list.find(folderSeparator);; end = list.find(folderSeparator, start)) {
    // At the last part end is npos, and substr cuts the oversized count down to the end of the
    // text.
    const std::string part = list.substr(start, end - start);
    if (!part.empty()) {
      parts.push_back(part);
    }
    if (end == std::string::npos) {
      return parts;
    }
    start = end + 1;
  }
}

#if defined(_WIN32)
std::vector<std::string> windowsFolders() {
  std::vector<std::string> folders;
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    // The call reports no needed size: a path that does not fit is cut off and the returned length
    // equals the buffer size. Only a length below the size is therefore a whole path; otherwise
    // the buffer doubles and the call is repeated.
    const DWORD length =
        GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0) {
      break;
    }
    if (length < program.size()) {
      program.resize(length);
      folders.push_back((std::filesystem::path(program).parent_path() / L"schemas").string());
      break;
    }
    program.resize(program.size() * 2);
  }
  const char* shared = std::getenv("ProgramData");
  if (shared != nullptr && *shared != '\0') {
    folders.push_back(std::string(shared) + "\\vimo\\schemas");
  }
  return folders;
}
#else
std::vector<std::string> dataFolders() {
  const char* given = std::getenv("XDG_DATA_DIRS");
  // The XDG rules give these defaults for a variable that is unset or empty.
  const std::string list =
      given == nullptr || *given == '\0' ? "/usr/local/share:/usr/share" : given;
  std::vector<std::string> folders;
  for (std::string folder : split(list)) {
    if (folder[0] != '/') {
      continue;  // the XDG rules ignore a relative folder
    }
    // "/usr/share/" becomes "/usr/share/vimo/schemas"; "/" is stripped to nothing and gives
    // "/vimo/schemas".
    while (!folder.empty() && folder.back() == '/') {
      folder.pop_back();
    }
    folders.push_back(folder + "/vimo/schemas");
  }
  return folders;
}
#endif

// The schema files of `folder`, by name; a folder that is missing has none.
std::vector<std::string> schemaFiles(const std::string& folder) {
  if (!std::filesystem::path(folder).is_absolute()) {
    throw StoreError("persist: the schema folder '" + printable(folder) +
                     "' is not an absolute path");
  }
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  // A missing folder is an ordinary case, so it gives no files, while any other failure falls
  // through the loop to the throw below.
  if (error == std::errc::no_such_file_or_directory) {
    return {};
  }
  std::vector<std::string> files;
  // increment with an error code does not throw; a failure part way ends the loop and raises
  // below, so a partial listing is never returned.
  for (; !error && listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    const std::string name = listing->path().filename().string();
    // "*.json", as a shell would match it: a hidden file is none.
    constexpr std::size_t suffix = 5;
    if (name.size() > suffix && name[0] != '.' &&
        name.compare(name.size() - suffix, suffix, ".json") == 0) {
      files.push_back(listing->path().string());
    }
  }
  if (error) {
    throw StoreError("persist: the schema folder " + printable(folder) +
                     " cannot be read: " + error.message());
  }
  // A directory is listed in no set order. Sorting makes the merge repeatable, including which
  // file a conflict names first.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// The file is left out of the comparison: two files that describe a path in the same way agree and
// cause no conflict.
bool AttributeSchema::operator==(const AttributeSchema& other) const {
  return covers == other.covers && prefix == other.prefix && type == other.type &&
         defaultValue == other.defaultValue && minInt == other.minInt && maxInt == other.maxInt &&
         minReal == other.minReal && maxReal == other.maxReal && maxLength == other.maxLength &&
         values == other.values && secret == other.secret && summary == other.summary &&
         description == other.description;
}

// The result of the merge. A path is a key of paths or of conflictedPaths, never both, and the
// same goes for the two prefix maps; a path and a prefix with the same text do not collide.
struct Schemas::Impl {
  // The entries in use, by what they cover.
  std::map<std::string, AttributeSchema> paths;
  std::map<std::string, AttributeSchema> prefixes;
  // The first entry of each path or prefix in conflict, which no later file can then take.
  std::map<std::string, AttributeSchema> conflictedPaths;
  std::map<std::string, AttributeSchema> conflictedPrefixes;
  // Only files whose entries were all taken in are listed here; the others are in refused.
  std::vector<std::string> files;
  std::vector<RefusedSchema> refused;
  std::vector<SchemaConflict> conflicts;

  // Suppose files A, B and C cover one path. If B equals A, it adds nothing. If B differs, A's
  // entry moves to the conflicted map and neither applies. If C then differs from A, a second
  // conflict, A against C, is recorded; if C equals A, it is dropped silently, but the path stays
  // withdrawn.
  void take(AttributeSchema entry) {
    auto& used = entry.prefix ? prefixes : paths;
    auto& conflicted = entry.prefix ? conflictedPrefixes : conflictedPaths;
    const auto first = conflicted.find(entry.covers);
    if (first != conflicted.end()) {
      if (first->second != entry) {
        conflicts.push_back({entry.covers, entry.prefix, first->second.file, entry.file});
      }
      return;
    }
    const auto taken = used.find(entry.covers);
    if (taken == used.end()) {
      used.emplace(entry.covers, std::move(entry));
    } else if (taken->second != entry) {
      // This reads the file name through taken, so it must come before extract empties that place
      // in the map.
      conflicts.push_back({entry.covers, entry.prefix, taken->second.file, entry.file});
      conflicted.insert(used.extract(taken));
    }
  }
};

// These four are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from Schemas has a null impl_, so it may only be destroyed or assigned to.
Schemas::Schemas() : impl_(std::make_unique<Impl>()) {}
Schemas::~Schemas() = default;
Schemas::Schemas(Schemas&&) noexcept = default;
Schemas& Schemas::operator=(Schemas&&) noexcept = default;

std::vector<std::string> Schemas::folders() {
  const char* named = std::getenv(schemaPathVariable);
  // The variable replaces the default folders rather than adding to them. Its parts are not
  // checked here: a relative one is refused later, when schemaFiles reads it.
  if (named != nullptr) {
    if (*named == '\0') {
      throw StoreError(std::string("persist: ") + schemaPathVariable + " is set but empty");
    }
    return split(named);
  }
#if defined(_WIN32)
  return windowsFolders();
#else
  return dataFolders();
#endif
}

Schemas Schemas::fromFolders(const std::vector<std::string>& folders) {
  Schemas schemas;
  Impl& found = *schemas.impl_;
  std::set<std::string> seen;
  for (const std::string& folder : folders) {
    // Folders are compared as written, so "/a" and "/a/" are both read; their equal entries do not
    // conflict.
    if (!seen.insert(folder).second) {
      continue;  // a folder named twice is read once
    }
    std::vector<std::string> files;
    try {
      files = schemaFiles(folder);
    } catch (const StoreError& error) {
      // files stays empty after this, so the loop below does nothing for the folder.
      found.refused.push_back({folder, error.what()});
    }
    for (const std::string& file : files) {
      try {
        const std::string bytes =
            smallFileBytes(file, "the schema file", schemaPathVariable, largestSchemaFile, "1 MiB");
        // The whole file is parsed before its first entry is taken, so a file with a fault
        // contributes none of its entries.
        for (AttributeSchema& entry : parseSchemaFile(bytes, file)) {
          found.take(std::move(entry));
        }
        found.files.push_back(file);
      } catch (const StoreError& error) {
        found.refused.push_back({file, error.what()});
      }
    }
  }
  return schemas;
}

// An entry for the exact path wins over any prefix, and among prefixes the longest wins: with "ab"
// and "abc", the path "abcd" gets "abc". Entries in conflict are not consulted, so such a path may
// still fall under a prefix. The pointer refers into the maps and is valid only while they live;
// null means no schema applies.
const AttributeSchema* Schemas::of(const std::string& path) const {
  const auto own = impl_->paths.find(path);
  if (own != impl_->paths.end()) {
    return &own->second;
  }
  // A schema lists a few prefixes: each is looked at, with no copy of the path made.
  const AttributeSchema* longest = nullptr;
  for (const auto& [prefix, entry] : impl_->prefixes) {
    if (path.compare(0, prefix.size(), prefix) == 0 &&
        (longest == nullptr || prefix.size() > longest->covers.size())) {
      longest = &entry;
    }
  }
  return longest;
}

namespace {

// What a write of `value` at `path` stores under `schema` (none: no schema), or none with the
// reason in `refused`.
std::optional<std::string> judged(const AttributeSchema* schema, Kind kind, const std::string& path,
                                  const std::string& value, std::string& refused) {
  if (schema == nullptr || kind == Kind::lock) {
    return value;  // a lock's value says what it covers, not what the path holds
  }
  std::optional<std::string> stored;
  std::string rule;
  // This is decided before the value is looked at, so a plain write to a secret entry is refused
  // even if the value would be admitted.
  if (kind == Kind::plain && schema->secret) {
    rule = "holds a secret, which is written as a secret, never in the clear";
  } else {
    stored = admitted(*schema, value);
    rule = stored ? "" : "takes " + ruleText(*schema);
  }
  if (!stored) {
    // The message gives the path, the rule and the schema file but not the value, which may be a
    // secret.
    refused = "'" + printable(path) + "' " + rule + " (schema " + printable(schema->file) + ")";
  }
  return stored;
}

}  // namespace

std::optional<std::string> Schemas::refusal(Kind kind, const std::string& path,
                                            const std::string& value) const {
  std::string refused;
  if (judged(of(path), kind, path, value, refused)) {
    return std::nullopt;
  }
  return refused;
}

// Callers must store the returned text, not the value they passed: for a bool entry, "Yes" comes
// back as "true".
std::string Schemas::checked(Kind kind, const std::string& path, const std::string& value) const {
  std::string refused;
  std::optional<std::string> stored = judged(of(path), kind, path, value, refused);
  if (!stored) {
    throw InvalidValue("persist: " + refused + "; nothing was written");
  }
  return std::move(*stored);
}

std::vector<AttributeSchema> Schemas::entries() const {
  std::vector<AttributeSchema> all;
  for (const auto* used : {&impl_->paths, &impl_->prefixes}) {
    for (const auto& [covers, entry] : *used) {
      all.push_back(entry);
    }
  }
  // The two maps are each sorted but were appended one after the other. Where a path and a prefix
  // share their text, the path comes first, as false sorts before true.
  std::sort(all.begin(), all.end(), [](const AttributeSchema& one, const AttributeSchema& other) {
    return std::tie(one.covers, one.prefix) < std::tie(other.covers, other.prefix);
  });
  return all;
}

const std::vector<std::string>& Schemas::files() const { return impl_->files; }
const std::vector<RefusedSchema>& Schemas::refused() const { return impl_->refused; }
const std::vector<SchemaConflict>& Schemas::conflicts() const { return impl_->conflicts; }
// Also true when files were read but each entry ended in conflict.
bool Schemas::empty() const { return impl_->paths.empty() && impl_->prefixes.empty(); }

}  // namespace persist
