// The peer of kiln-plist in the whole-process benchmark: libplist doing what a user's
// program would, from a cold start.
//   libplist-peer read FILE        read and parse (XML or binary)
//   libplist-peer convert IN OUT   read, parse, write XML to a temporary file, fsync, rename

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string readAll(const char* path)
{
    std::string bytes;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0)
        std::exit(1);
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            std::exit(1);
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

plist_t parse(const std::string& bytes)
{
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        std::exit(1);
    return root;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
        plist_t root = parse(readAll(argv[2]));
        plist_free(root);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "convert") == 0) {
        plist_t root = parse(readAll(argv[2]));
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        const std::string temporary = std::string(argv[3]) + ".tmp";
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, xml, length) != static_cast<ssize_t>(length) || ::fsync(fd) != 0)
            return 1;
        ::close(fd);
        if (std::rename(temporary.c_str(), argv[3]) != 0)
            return 1;
        plist_to_xml_free(xml);
        plist_free(root);
        return 0;
    }
    std::fputs("usage: libplist-peer read FILE | convert IN OUT\n", stderr);
    return 2;
}
