// The folder side of preparation: its measure and its tar archive.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "node/features/upload/file_io.hpp"
#include "node/features/upload/names.hpp"
#include "node/features/upload/service.hpp"

namespace velnar::node::upload {
namespace {

using internal::Fd;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// The name comes from the path's text, not from what a link in it points to. A path such as "." or
// "/" gives no usable name, so fallback stands in.
std::string source_name(const std::filesystem::path& path, std::string_view fallback) {
  // "dir/" has an empty file name: the name is the last real component.
  std::filesystem::path p = path;
  if (!p.has_filename() && p.has_parent_path()) {
    p = p.parent_path();
  }
  std::string name = p.has_filename() ? lossy_utf8(p.filename().native()) : std::string();
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return std::string(fallback);
  }
  return name;
}

// The entry names of a folder in byte order, "." and ".." left out.
tl::expected<std::vector<std::string>, core::IoError> list_dir(int dir_fd, const std::filesystem::path& path) {
  // closedir closes the descriptor it was given, so a duplicate is handed over and the caller
  // keeps dir_fd. Duplicates share one read position, hence the rewind before reading.
  const int dup = ::dup(dir_fd);
  if (dup < 0) {
    return tl::unexpected(core::IoError::from_errno(errno, path.string()));
  }
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup);
    return tl::unexpected(core::IoError::from_errno(err, path.string()));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno set to zero beforehand
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        return tl::unexpected(core::IoError::from_errno(errno, path.string()));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  // Sorting makes the member order independent of the file system's own listing order.
  std::sort(names.begin(), names.end());
  return names;
}

tl::expected<struct stat, core::IoError> lstat_of(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    return tl::unexpected(core::IoError::from_errno(errno, path.string()));
  }
  return st;
}

// ---- the archive writer ----

// Where libarchive's output goes: the buffered archive file, counted on the
// meter; every write fails once the upload is cancelled.
struct Packing {
  internal::BufferedWriter out;
  Meter& meter;
  std::optional<core::IoError> error;
};

// libarchive calls this for its output; -1 with an error set makes the running archive call fail,
// and archive_failed then picks up the text. Success always reports the full len, so libarchive
// sees no short write. The meter therefore counts archive bytes, headers and padding included, not
// source bytes.
la_ssize_t packing_write(struct archive* a, void* client, const void* buf, size_t len) {
  auto* p = static_cast<Packing*>(client);
  if (p->meter.control().cancel_requested()) {
    archive_set_error(a, ECANCELED, "cancelled");
    return -1;
  }
  auto w = p->out.write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf), len));
  if (!w) {
    p->error = w.error();
    archive_set_error(a, EIO, "%s", w.error().display().c_str());
    return -1;
  }
  p->meter.add(len);
  return static_cast<la_ssize_t>(len);
}

// Identity of a folder on the walk's current branch.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> parent;
};

// Climbs from the folder that holds the link up to the root, comparing device and inode, so a
// folder reached by a differently spelled path still matches.
bool on_branch(const Ancestor* chain, const struct stat& st) {
  for (; chain != nullptr; chain = chain->parent.get()) {
    if (chain->dev == st.st_dev && chain->ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// Walks a folder with an explicit stack and writes its entries as archive members. run handles
// folders and passes files to add_file and links to add_link, which may write the link itself,
// pack its target as a file or queue it as a folder. buf_ is one 64 KiB buffer reused across
// files. root_ must be a resolved path without links, since add_link compares it with realpath
// results.
class Packer {
 public:
  Packer(struct archive* a, Meter& meter, std::string root) : a_(a), meter_(meter), root_(std::move(root)) {}

  Result<void> run(const std::filesystem::path& folder, const std::string& root_name) {
    // The given path is followed here, as it may itself be a link, while the walk starts from
    // root_, the resolved one.
    auto st = lstat_of(folder, true);
    if (!st) {
      return failed(st.error().display());
    }
    struct Item {
      std::filesystem::path path;  // with no link in its last component
      std::string name;
      struct stat st;
      std::shared_ptr<const Ancestor> chain;  // the folders above it
    };
    std::vector<Item> stack;
    stack.push_back(Item{root_, root_name, *st, nullptr});
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      VELNAR_TRY(meter_.control().check());
      VELNAR_TRY(write_header(item.name, item.st, nullptr));
      // The folder is opened without following a link and must be the one
      // just looked at, so a swap during the walk cannot lead outside it.
      auto dir = internal::open_file(item.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!dir) {
        // These three codes mean that the path no longer names the folder seen a moment ago: it is
        // gone, became a link or became something else. Other failures keep their own text.
        return dir.error().code == std::errc::no_such_file_or_directory ||
                       dir.error().code == std::errc::too_many_symbolic_link_levels ||
                       dir.error().code == std::errc::not_a_directory
                   ? source_changed()
                   : failed(dir.error().display());
      }
      auto opened = internal::stamp_of(dir->get());
      if (!opened || opened->dev != item.st.st_dev || opened->ino != item.st.st_ino) {
        return source_changed();
      }
      auto names = list_dir(dir->get(), item.path);
      if (!names) {
        return failed(names.error().display());
      }
      // Built from this folder's own identity on top of its ancestors', so a link back to this
      // very folder is caught as well.
      auto chain = std::make_shared<const Ancestor>(Ancestor{item.st.st_dev, item.st.st_ino, item.chain});
      // Files are written at once, while sub-folders wait here until the listing is done. They are
      // then pushed in reverse: for a and b, b goes on first and a is popped first, and a's whole
      // tree is packed before b.
      std::vector<Item> folders;
      for (const std::string& entry : *names) {
        const std::filesystem::path path = item.path / entry;
        const std::string name = item.name + "/" + lossy_utf8(entry);
        auto est = lstat_of(path, false);
        if (!est) {
          if (est.error().code == std::errc::no_such_file_or_directory) {
            return source_changed();
          }
          return failed(est.error().display());
        }
        if (S_ISREG(est->st_mode)) {
          VELNAR_TRY(add_file(path, name, *est));
        } else if (S_ISDIR(est->st_mode)) {
          folders.push_back(Item{path, name, *est, chain});
        } else if (S_ISLNK(est->st_mode)) {
          VELNAR_TRY(add_link(path, name, *est, chain, folders));
        }
        // Sockets, pipes and devices have no data to keep and are left out.
      }
      // Popped in byte order.
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        stack.push_back(std::move(*it));
      }
    }
    return {};
  }

  // libarchive's own failure, or the cancelled error it came from.
  Result<void> failed(std::string text) const {
    if (meter_.control().cancel_requested()) {
      return cancelled();
    }
    return AppError::storage("Could not pack the folder: " + text + ".");
  }
  Result<void> archive_failed() const {
    const char* text = archive_error_string(a_);
    return failed(text != nullptr ? text : "unknown error");
  }

 private:
  // Folders is a template parameter because Item is local to run and cannot be named here.
  template <typename Folders>
  Result<void> add_link(const std::filesystem::path& path, const std::string& name, const struct stat& lst,
                        const std::shared_ptr<const Ancestor>& chain, Folders& folders) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t len = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (len < 0) {
      return failed(core::IoError::from_errno(errno, path.string()).display());
    }
    const std::string link_text(target.data(), static_cast<std::size_t>(len));
    // Followed only when it resolves inside the folder, to a file or to a
    // folder that is not on the walk's branch: a link out would publish what
    // the user never chose (say ~/.ssh), a link up would never end.
    char* resolved = ::realpath(path.c_str(), nullptr);
    // realpath gives null for a dangling or looping link, which then drops to the end and is
    // stored as a link.
    if (resolved != nullptr) {
      const std::string real(resolved);
      std::free(resolved);
      // The slash test keeps a sibling out: with root /a/b, /a/bc/x begins with the same text but
      // has c where the slash must be. The size test refuses the root itself and makes that index
      // valid.
      const bool inside = real.size() > root_.size() && real.compare(0, root_.size(), root_) == 0 &&
                          real[root_.size()] == '/';
      struct stat st {};
      if (inside && ::lstat(real.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
          // The member takes the link's name with the target's content; add_file gets the resolved
          // path, since it opens without following links.
          return add_file(real, name, st);
        }
        // The queued folder carries chain, so links deeper inside it are checked against this
        // branch too. A target elsewhere in the tree is packed again under the link's name.
        if (S_ISDIR(st.st_mode) && !on_branch(chain.get(), st)) {
          folders.push_back({real, name, st, chain});
          return {};
        }
      }
    }
    // What is left stays a symbolic link with its original text: links that lead out, are broken,
    // or point to an ancestor or a special file.
    return write_header(name, lst, &link_text);
  }

  Result<void> write_header(const std::string& name, const struct stat& st, const std::string* link) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_copy_pathname(entry.get(), name.c_str());
    // The stat size of a link or a folder is not member data, so the header declares 0 bytes for
    // them.
    if (link != nullptr) {
      archive_entry_copy_symlink(entry.get(), link->c_str());
      archive_entry_set_size(entry.get(), 0);
    } else if (!S_ISREG(st.st_mode)) {
      archive_entry_set_size(entry.get(), 0);
    }
    if (archive_write_header(a_, entry.get()) != ARCHIVE_OK) {
      return archive_failed();
    }
    return {};
  }

  // One member, read through a descriptor that must stay the same unchanged
  // file from its header to its last byte: the header carries its length.
  Result<void> add_file(const std::filesystem::path& path, const std::string& name, const struct stat& seen) {
    auto fd = internal::open_file(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) {
      const auto& code = fd.error().code;
      if (code == std::errc::no_such_file_or_directory || code == std::errc::too_many_symbolic_link_levels) {
        return source_changed();
      }
      return failed(fd.error().display());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      return failed(core::IoError::from_errno(errno, path.string()).display());
    }
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
      return source_changed();
    }
    auto before = internal::stamp_of(fd->get());
    if (!before) {
      return failed(before.error().display());
    }
    VELNAR_TRY(write_header(name, st, nullptr));
    std::uint64_t left = before->size;
    buf_.resize(std::size_t{1} << 16);
    while (left > 0) {
      VELNAR_TRY(meter_.control().check());
      // A 100000-byte file goes out as 65536 bytes and then 34464.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
      auto got = internal::read_full(fd->get(), std::span<std::uint8_t>(buf_.data(), want));
      if (!got) {
        return failed(got.error().display());
      }
      // read_full returns less than asked only at the end of the file, so the file has shrunk
      // since its length was taken.
      if (*got < want) {
        return source_changed();
      }
      if (archive_write_data(a_, buf_.data(), want) < 0) {
        return archive_failed();
      }
      left -= want;
    }
    auto after = internal::stamp_of(fd->get());
    // The two stamps catch different changes: the descriptor shows whether the opened file was
    // altered, the path whether its name now leads to another file. A difference in size or times
    // is enough to stop the packing.
    auto named = internal::stamp_at(path, false);
    if (!after || !after->same_content(*before) || !named || !named->same_content(*before)) {
      return source_changed();
    }
    return {};
  }

  struct archive* a_;
  Meter& meter_;
  const std::string root_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

Result<SourcePlan> inspect_source(const std::filesystem::path& path) {
  auto st = lstat_of(path, true);
  if (!st) {
    return AppError::invalid(std::string(kNotFoundMessage));
  }
  SourcePlan plan;
  plan.is_folder = S_ISDIR(st->st_mode);
  plan.name = source_name(path, plan.is_folder ? "folder" : "file");
  if (!plan.is_folder) {
    plan.size = plan.packed = static_cast<std::uint64_t>(st->st_size);
    plan.files = 1;
    return plan;
  }
  plan.estimated = true;
  std::uint64_t estimate = kTarClosing;
  // The root was looked at through any link the user chose; what lies below
  // it is measured without following links, which the archive may follow.
  estimate = add_sat(estimate, tar_folder_estimate(plan.name.size()));
  std::vector<std::pair<std::filesystem::path, std::string>> stack;
  auto push_entries = [&stack](const std::filesystem::path& dir, const std::string& name) -> Result<void> {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
      return io(core::IoError{ec, dir.string()});
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      stack.emplace_back(it->path(), name + "/" + lossy_utf8(it->path().filename().native()));
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops and ec
    // must be tested afterwards to tell an error from a finished listing.
    if (ec) {
      return io(core::IoError{ec, dir.string()});
    }
    return {};
  };
  VELNAR_TRY(push_entries(path, plan.name));
  while (!stack.empty()) {
    // The pair is moved into locals before the pop; push_entries grows the same stack and would
    // invalidate a reference into it.
    auto [entry, name] = std::move(stack.back());
    stack.pop_back();
    auto est = lstat_of(entry, false);
    if (!est) {
      return io(est.error());
    }
    // Only sums are built here, so the visiting order does not matter and nothing is sorted. Links
    // and special files add nothing.
    if (S_ISREG(est->st_mode)) {
      plan.files += 1;
      plan.size = add_sat(plan.size, static_cast<std::uint64_t>(est->st_size));
      estimate = add_sat(estimate, tar_file_estimate(name.size(), static_cast<std::uint64_t>(est->st_size)));
    } else if (S_ISDIR(est->st_mode)) {
      estimate = add_sat(estimate, tar_folder_estimate(name.size()));
      VELNAR_TRY(push_entries(entry, name));
    }
  }
  plan.packed = estimate;
  return plan;
}

Result<void> pack_folder(const std::filesystem::path& folder, const std::string& root_name,
                         const std::filesystem::path& archive, Meter& meter) {
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) {
    return AppError::invalid(std::string(kNotFoundMessage));
  }
  std::string root(resolved);
  std::free(resolved);
  auto fd = internal::create_file(archive);
  if (!fd) {
    return io(fd.error());
  }
  // packing must outlive a: freeing an archive that is still open can close it, which calls
  // packing_write with this address. Locals are destroyed in reverse order, so packing is declared
  // first.
  Packing packing{internal::BufferedWriter(std::move(*fd)), meter, std::nullopt};
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  if (!a) {
    return AppError::storage("Could not pack the folder: out of memory.");
  }
  Packer packer(a.get(), meter, root);
  // Unblocked output: the archive ends with its two closing blocks, as the
  // estimate counts it, instead of being padded to 10 KiB records.
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK || archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open(a.get(), &packing, nullptr, packing_write, nullptr) != ARCHIVE_OK) {
    return packer.archive_failed();
  }
  VELNAR_TRY(packer.run(folder, root_name));
  // Closing writes the end blocks through packing_write into the buffer, so the flush has to come
  // after it; the other order would leave the tail of the archive unwritten.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return packer.archive_failed();
  }
  if (auto f = packing.out.flush(); !f) {
    return packer.failed(f.error().display());
  }
  return {};
}

}  // namespace velnar::node::upload
