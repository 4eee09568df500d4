/*
 * A small persistent list kept in a database: the first process creates the
 * database and stores three records, a second process reopens it, prints the
 * list and the header's fields and adds a record, and the first process
 * reopens it again and finds all four.  Every change holds the key mutex,
 * which a database this program creates has ready from the start
 * (MAVREK_INIT_KEY_MUTEX).
 *
 *   mavrek_demo [PATH]      (default: ./demo.mvk, removed at the end)
 */
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mavrek.h"

/* A record of the list; `next` is an absolute address inside the database. */
struct record {
    struct record *next;
    int pid;
    char text[40];
};

/* `mode`: MAVREK_OPEN_OR_CREATE for the first open, MAVREK_OPEN_ONLY for the
 * later ones, which must find the database the first one made. */
static mavrek_handle_s *open_db(const char *path, int *created, uint32_t mode) {
    mavrek_handle_s *h = mavrek_init2(path, created, NULL, MAVREK_MAP_SHARED | mode | MAVREK_INIT_KEY_MUTEX, 1 << 20);
    if (h == NULL) fprintf(stderr, "%s\n", mavrek_last_error());
    return h;
}

/* Appends a record at the end of the list whose head is the base handle. */
static int append(mavrek_handle_s *h, const char *text) {
    if (mavrek_lock_key_mutex(h) != 0) {
        fprintf(stderr, "the database's key mutex cannot be locked\n");
        return -1;
    }
    mavrek_remap(h); /* another process may have grown the database */
    struct record *r = file_malloc(h, sizeof *r);
    if (r != NULL) {
        r->next = NULL;
        r->pid = (int)getpid();
        snprintf(r->text, sizeof r->text, "%s", text);
        struct record **link = (struct record **)&get_fstate(h)->base_handle;
        while (*link != NULL) link = &(*link)->next;
        *link = r;
    }
    mavrek_unlock_key_mutex(h);
    return r != NULL ? 0 : -1;
}

static void show(mavrek_handle_s *h, const char *who) {
    struct mavrek_header_s *hdr = get_fstate(h);
    struct mavrek_mallinfo_s mi;
    mavrek_stats(h, &mi);
    printf("%s (pid %d) sees the database at %p:\n", who, (int)getpid(), hdr->base);
    printf("  version %u, region %lu bytes, heap state at %p\n", mavrek_get_version(h),
           (unsigned long)((char *)hdr->end - (char *)hdr->base), hdr->mspace);
    printf("  heap: %d bytes in use, %d free\n", mi.uordblks, mi.fordblks);
    int n = 0;
    for (struct record *r = get_base_handle(h); r != NULL; r = r->next) {
        printf("  record %d at %p: \"%s\" (written by pid %d)\n", ++n, (void *)r, r->text, r->pid);
    }
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "demo.mvk";
    int created = 0;
    mavrek_handle_s *h = open_db(path, &created, MAVREK_OPEN_OR_CREATE);
    if (h == NULL) return 1;
    printf("pid %d %s %s\n", (int)getpid(), created ? "created" : "opened", path);
    if (append(h, "first") || append(h, "second") || append(h, "third")) return 1;
    if (mavrek_sync(h) != 0) fprintf(stderr, "%s\n", mavrek_last_error());
    mavrek_uninit(h);
    fflush(stdout);

    pid_t pid = fork();
    if (pid == 0) {
        h = open_db(path, &created, MAVREK_OPEN_ONLY);
        if (h == NULL) _exit(1);
        show(h, "another process");
        if (append(h, "added by the other process")) _exit(1);
        mavrek_msync(h);
        fflush(stdout);
        _exit(mavrek_uninit(h));
    }
    int status = 1;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

    h = open_db(path, &created, MAVREK_OPEN_ONLY);
    if (h == NULL) return 1;
    show(h, "the first process again");
    mavrek_uninit(h);
    if (argc <= 1) unlink(path);
    return 0;
}
