/* A list that grows by one note per run, kept in notes.mvk. */
#include <mavrek.h>
#include <stdio.h>

struct note { struct note *next; int run; };

int main(void) {
    int created;
    mavrek_handle_s *db = mavrek_init2("notes.mvk", &created, NULL,
                                       MAVREK_MAP_SHARED | MAVREK_INIT_KEY_MUTEX, 1 << 20);
    if (db == NULL) { perror("notes.mvk"); return 1; }
    struct note *head = get_base_handle(db); /* the root; null when new */
    struct note *n = file_malloc(db, sizeof *n);
    if (n == NULL) { perror("file_malloc"); return 1; }
    n->next = head;
    n->run = head != NULL ? head->run + 1 : 1;
    set_base_handle(db, n);
    for (struct note *p = n; p != NULL; p = p->next) printf("run %d\n", p->run);
    mavrek_msync(db); /* durable once written back */
    return mavrek_uninit(db) == 0 ? 0 : 1;
}
