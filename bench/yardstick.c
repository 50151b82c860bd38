/* The yardstick: what a plain C program pays for the same five reads, one
 * formatted write and the check that it reached the file, at the flush and
 * at the close. memsense is measured against it. */
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <unistd.h>

#define NODE "/sys/firmware/devicetree/base/firmware/zavareru/"

static int get(const char *path, unsigned char *buf, size_t len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, len);
  close(fd);
  return n == (ssize_t)len;
}

static uint32_t be32(const unsigned char *b) {
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

int main(void) {
  char type[8] = {0};
  unsigned char bw[4], rate[8], size[8], mr[4] = {0};
  if (!get(NODE "dram-type", (unsigned char *)type, 7)) return 1;
  if (!get(NODE "dram-buswidth", bw, 4) || !get(NODE "dram-datarate", rate, 8) ||
      !get(NODE "dram-totalsize", size, 8))
    return 1;
  get(NODE "dram-mr5678", mr, 4);
  uint64_t r = (uint64_t)be32(rate) << 32 | be32(rate + 4);
  uint64_t s = (uint64_t)be32(size) << 32 | be32(size + 4);
  printf("%s %02x-%02x-%02x-%02x %s x%" PRIu32 " %" PRIu64 "MB @ %" PRIu64 "Mbps\n", "Samsung",
         mr[0], mr[1], mr[2], mr[3], type, be32(bw), s >> 20,
         r / 1000000 + (r % 1000000 >= 500000));
  if (fflush(stdout) != 0) return 1;
  int fd = dup(STDOUT_FILENO);
  return fd >= 0 && close(fd) != 0;
}
