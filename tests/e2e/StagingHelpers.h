// What the staging tests need to know of the working directory from outside.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

inline const std::string WORKING_DIR = "/tmp/orvex_data_signed";

// Standard Base64, independent of the host's codec.
inline std::string base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    for (; i < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        std::size_t left = bytes.size() - i;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(left > 1 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back(left > 2 ? alphabet[v & 63] : '=');
    }
    return out;
}

// The staged names a host with this process id draws, in order: it seeds with
// its pid, draws its log name first, then one name per staging.
inline std::vector<std::string> drawnNames(pid_t pid, int count) {
    static const char alphanum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::srand(static_cast<unsigned>(pid));
    auto draw = [] {
        std::string s;
        for (int i = 0; i < 7; ++i) s.push_back(alphanum[std::rand() % 62]);
        return s;
    };
    draw();  // the log name
    std::vector<std::string> names;
    names.reserve(count);
    for (int i = 0; i < count; ++i)
        names.push_back(WORKING_DIR + "/OrvexDataSigned_" + draw() + ".bin");
    return names;
}

// Watches the working directory for files created and removed there, so a test
// sees its own host's staged file come and go even while other processes use
// the directory too. The directory is made (as the host would) if missing.
class WorkingDirWatch {
public:
    WorkingDirWatch() {
        mkdir(WORKING_DIR.c_str(), 0700);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && inotify_add_watch(fd_, WORKING_DIR.c_str(), IN_CREATE | IN_DELETE) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~WorkingDirWatch() {
        if (fd_ >= 0) close(fd_);
    }
    WorkingDirWatch(const WorkingDirWatch&) = delete;
    WorkingDirWatch& operator=(const WorkingDirWatch&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Events so far: full path -> how many times it was created and removed.
    struct Seen {
        int created = 0;
        int removed = 0;
    };
    const std::map<std::string, Seen>& events() {
        drain();
        return seen_;
    }
    Seen of(const std::string& path) {
        drain();
        auto it = seen_.find(path);
        return it == seen_.end() ? Seen{} : it->second;
    }

private:
    void drain() {
        if (fd_ < 0) return;
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) return;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t off = 0; off < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buf + off);
                if (e->len > 0) {
                    Seen& s = seen_[WORKING_DIR + "/" + e->name];
                    if (e->mask & IN_CREATE) ++s.created;
                    if (e->mask & IN_DELETE) ++s.removed;
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_ = -1;
    std::map<std::string, Seen> seen_;
};
