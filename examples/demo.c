/*
 * Creates a database, stores a value in its header, then reopens it in a
 * new process and prints the value back with the header's fields.
 *
 *   mavrek_demo [PATH]      (default: ./demo.mvk, removed at the end)
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mavrek.h"

static int show(const char *path) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path, &created, NULL, MAVREK_MAP_SHARED, 0);
    if (h == NULL) {
        fprintf(stderr, "cannot reopen %s\n", path);
        return 1;
    }
    struct mavrek_header_s *hdr = get_fstate(h);
    printf("process %d reopened %s (created %d)\n", (int)getpid(), path, created);
    printf("  version     %u\n", mavrek_get_version(h));
    printf("  base        %p\n", hdr->base);
    printf("  data_start  %p\n", hdr->data_start);
    printf("  end         %p (%lu bytes)\n", hdr->end,
           (unsigned long)((char *)hdr->end - (char *)hdr->base));
    printf("  mspace      %p\n", hdr->mspace);
    printf("  base_handle %p\n", get_base_handle(h));
    return mavrek_uninit(h);
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "demo.mvk";
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path, &created, NULL, MAVREK_MAP_SHARED, 1 << 20);
    if (h == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    printf("process %d opened %s (created %d) at %p\n", (int)getpid(), path, created,
           mavrek_get_base_address(h));
    set_base_handle(h, (void *)0x600dcafe);
    mavrek_msync(h);
    mavrek_uninit(h);

    pid_t pid = fork();
    if (pid == 0) _exit(show(path));
    int status = 1;
    waitpid(pid, &status, 0);
    if (argc <= 1) unlink(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
