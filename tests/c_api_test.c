/* The public header compiles as C and its calls link from C. */
#include <stdio.h>
#include <string.h>

#include "mavrek.h"

/* Runs the C calls once, in order, against a single database, and links only if each of them has C
   linkage. CHECK prints a failed condition and carries on, so one run shows several failures, and
   main turns the count into the exit status. */
static int failures = 0;
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

static int messages = 0;
static void count(void *arg, int unit, int index, int level, const char *text) {
    (void)arg; (void)unit; (void)index; (void)level; (void)text;
    ++messages;
}

int main(void) {
    int created = -1;
    mavrek_handle_s *h;
    /* Set before the first library call, so the later check for one message covers the run up to
       that point: an earlier call that begins to trace breaks it. */
    mavrek_trace_set_sink(count, NULL);
    CHECK(mavrek_init() == 0);
    CHECK(g_mavrek_trace_module_id != 0);
    h = mavrek_init2(NULL, &created, NULL, MAVREK_MAP_SHARED, 8192);
    CHECK(h != NULL);
    /* CHECK does not stop the run, and the lines below read h->header. */
    if (h == NULL) return 1;
    CHECK(created == 1);
    CHECK(mavrek_get_version(h) == 4);
    CHECK(mavrek_get_db_max_version() == 4);
    CHECK(mavrek_get_base_pointer_offset() == 8);
    CHECK(get_fstate(h) == h->header);
    set_base_handle(h, (void *)0x1234);
    CHECK(get_base_handle(h) == (void *)0x1234);
    CHECK(mavrek_in_range(h, (char *)h->header + 100) == 1);
    CHECK(mavrek_is_snapshot_on(h) == 0);
    CHECK(mavrek_set_thread_safe(h, 1) == 0);
    CHECK(mavrek_set_thread_safe(h, 0) == 0);
    callsite_tag_set(42);
    CHECK(callsite_tag_get() == 42);
    CHECK(mavrek_base_ptr_get("/nonexistent/mavrek") == NULL);
    CHECK(messages == 1);
    CHECK(mavrek_uninit(h) == 0);
    /* The program reports itself as one test, so three failed checks still print "0 passed, 1
       failed". */
    printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
    return failures == 0 ? 0 : 1;
}
