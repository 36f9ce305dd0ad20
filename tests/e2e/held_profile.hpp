#pragma once
// A browser profile held as a running Firefox holds it: a write lock on its .parentlock,
// taken by the test process, for tests of what refuses a profile in use.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace ostrelle::e2e {

class HeldProfile {
public:
    explicit HeldProfile(const std::filesystem::path& profile) {
        std::filesystem::create_directories(profile);
        fd_ = ::open((profile / ".parentlock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd_ < 0 || ::fcntl(fd_, F_SETLK, &lock) != 0) throw std::runtime_error("cannot lock " + profile.string());
    }
    ~HeldProfile() { release(); }
    HeldProfile(const HeldProfile&) = delete;
    HeldProfile& operator=(const HeldProfile&) = delete;

    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace ostrelle::e2e
