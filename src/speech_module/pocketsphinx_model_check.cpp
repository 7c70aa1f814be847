/*
 * Vets a model folder before it is used, the cheap checks first. The files are looked at for
 * presence, kind and size; then a forked child tries to load the model, so that a crash, an exit
 * or a hang of the library ends the child and not the caller. The parent learns nothing but how
 * the child ended, and what trial_load builds is gone with it. A failed check is thrown as a
 * RuntimeError; a plain return means the model loaded within the limit.
 */
#include "speech_module/pocketsphinx_model_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "config/errors.hpp"
#include "config/regular_file.hpp"

namespace gestrel::speech {

namespace {

namespace fs = std::filesystem;

// The mixture weights are not listed, because either of two files will do;
// check_pocketsphinx_model_files asks for them separately.
const char* const kNeeded[] = {"en-us/mdef", "en-us/means", "en-us/variances", "en-us/transition_matrices",
                               "cmudict-en-us.dict"};

// Opened as the program's readers open a file (without waiting: a FIFO opens at once) and looked at
// through that descriptor.
void check_file(const fs::path& file) {
    const std::string name = "The PocketSphinx model file " + file.string();
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, since the calls that build the message may change errno.
        const int err = errno;
        // open gives ENXIO for a socket, among others, so the message names the kind of file
        // instead of the bare error.
        if (err == ENXIO) throw RuntimeError(name + " is " + file_kind(file) + ", not a regular file");
        throw RuntimeError(name + " cannot be read: " + std::strerror(err));
    }
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) throw RuntimeError(name + " cannot be read: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw RuntimeError(name + " is " + file_kind_of_mode(st.st_mode) + ", not a regular file");
    // A file of exactly the limit passes. The shift turns bytes into MiB for the message: 1 << 30
    // would read as 1024.
    if (static_cast<std::size_t>(st.st_size) > kMaxPocketSphinxModelFile)
        throw RuntimeError(name + " is larger than " + std::to_string(kMaxPocketSphinxModelFile >> 20) + " MiB");
}

// Every entry of the folder but its folders (the acoustic model's is checked on its own).
void check_folder(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        throw RuntimeError("The PocketSphinx model folder " + folder.string() + " cannot be read: " + error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code kind_error;
        // This error is kept apart from the loop's, so one odd entry does not end the walk: it
        // counts as no folder and check_file reports it. A link to a folder is skipped like a
        // folder.
        if (it->is_directory(kind_error)) continue;
        check_file(it->path());
    }
    // A failed increment also turns the iterator into the end iterator and so ends the loop
    // quietly; without this test a half-read folder would pass.
    if (error)
        throw RuntimeError("The PocketSphinx model folder " + folder.string() + " cannot be read: " + error.message());
}

// The child's exit status when the library refused the model without ending the process.
constexpr int kRefused = 86;

std::string how_it_ended(int status) {
    // Tested before the general exit case, which would otherwise report the refusal as a bare
    // status 86.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) return "refused it";
    if (WIFEXITED(status)) return "ended with exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("ended by signal ") + ::strsignal(WTERMSIG(status));
    return "ended";
}

}  // namespace

void check_pocketsphinx_model_files(const fs::path& model_dir) {
    std::error_code error;
    if (!fs::is_directory(model_dir, error))
        throw RuntimeError("PocketSphinx model not found: " + model_dir.string() + " is not a folder");
    for (const char* needed : kNeeded) {
        // symlink_status does not follow links, so a dangling link counts as present here and
        // check_file later reports it as unreadable, not as missing.
        if (!fs::exists(fs::symlink_status(model_dir / needed, error)))
            throw RuntimeError("PocketSphinx model not found: " + (model_dir / needed).string());
    }
    const bool mixtures = fs::exists(fs::symlink_status(model_dir / "en-us" / "sendump", error)) ||
                          fs::exists(fs::symlink_status(model_dir / "en-us" / "mixture_weights", error));
    if (!mixtures)
        throw RuntimeError("PocketSphinx model not found: " + (model_dir / "en-us").string() +
                           " has neither sendump nor mixture_weights");
    // check_folder does not descend into folders, hence a call for each of the two levels.
    check_folder(model_dir);
    check_folder(model_dir / "en-us");
}

void check_pocketsphinx_model(const fs::path& model_dir, const std::function<bool()>& trial_load,
                              std::chrono::milliseconds limit) {
    check_pocketsphinx_model_files(model_dir);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        throw RuntimeError(std::string("PocketSphinx: the model's trial load could not start: ") +
                           std::strerror(errno));
    if (child == 0) {
        // The trial never outlives the process that waits for it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would come; a changed
        // parent pid shows that case.
        if (::getppid() != parent) ::_exit(kRefused);
        const rlimit no_core{0, 0};  // a crash of the library leaves no core file behind
        ::setrlimit(RLIMIT_CORE, &no_core);
        // The library's own lines about what it could not read are not the user's: the refusal says it.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        bool loaded = false;
        // An exception must not leave this block, or the child would run on in its copy of the
        // caller's code. _exit also skips the exit handlers and unwritten stdio buffers inherited
        // from the parent.
        try {
            loaded = trial_load();
        } catch (...) {
            loaded = false;
        }
        ::_exit(loaded ? 0 : kRefused);
    }
    // Waits on the child's pidfd (or, without one, by short looks) until it ends or the limit passes.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    for (;;) {
        // Asked before the time is checked, so a child that has ended is still seen when the limit
        // has just passed.
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A pidfd turns readable when the child ends, so poll wakes at once; the cap of 1000 ms
        // only bounds one wait.
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            ::usleep(10000);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (!ended) {
        ::kill(child, SIGKILL);
        // Collects the killed child so that no zombie stays; a signal that interrupts the wait
        // starts it again.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // Whole seconds, cut off: 2500 ms reads as "2 s", 900 ms as "900 ms".
        const std::string within =
            limit.count() >= 1000 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
        throw RuntimeError("PocketSphinx: loading the model in " + model_dir.string() + " did not end within " +
                           within + "; it was stopped and speech stays off");
    }
    // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw RuntimeError("PocketSphinx: the model in " + model_dir.string() + " could not be loaded (the library " +
                           how_it_ended(status) +
                           " on it in a trial load): a file of it is damaged or of another kind");
}

}  // namespace gestrel::speech
