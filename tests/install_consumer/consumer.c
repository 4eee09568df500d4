/* A C program against the installed library: an anonymous region, one block. */
#include <mavrek.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int created = 0;
    mavrek_handle_s *db = mavrek_init2(NULL, &created, NULL, MAVREK_MAP_PRIVATE, 1 << 16);
    if (db == NULL || created != 1) return 1;
    char *p = file_malloc(db, 100);
    if (p == NULL || !mavrek_in_range(db, p)) return 2;
    strcpy(p, "stored");
    if (mavrek_get_version(db) != mavrek_get_db_max_version()) return 3;
    file_free(db, p);
    if (mavrek_uninit(db) != 0) return 4;
    puts("C consumer: ok");
    return 0;
}
