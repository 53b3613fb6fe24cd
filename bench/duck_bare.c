/* The least a DuckDB program can be: the library opened in memory (with
 * extensions neither installed nor loaded, as the project's program opens
 * it), the script on standard input run as one query, its first value
 * printed, and the end. bench_duck starts it beside the project's program,
 * so that the program's start is held to the library's own. The few
 * functions are declared here: the library ships without its header; the
 * declarations follow DuckDB's stable C API. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t idx_t;
typedef enum { DuckDBSuccess = 0, DuckDBError = 1 } duckdb_state;
typedef struct _duckdb_database { void* internal_ptr; }* duckdb_database;
typedef struct _duckdb_connection { void* internal_ptr; }* duckdb_connection;
typedef struct _duckdb_config { void* internal_ptr; }* duckdb_config;
typedef struct {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
} duckdb_result;

duckdb_state duckdb_create_config(duckdb_config* out_config);
duckdb_state duckdb_set_config(duckdb_config config, const char* name, const char* option);
void duckdb_destroy_config(duckdb_config* config);
duckdb_state duckdb_open_ext(const char* path, duckdb_database* out_database, duckdb_config config, char** out_error);
void duckdb_close(duckdb_database* database);
duckdb_state duckdb_connect(duckdb_database database, duckdb_connection* out_connection);
void duckdb_disconnect(duckdb_connection* connection);
duckdb_state duckdb_query(duckdb_connection connection, const char* query, duckdb_result* out_result);
void duckdb_destroy_result(duckdb_result* result);
char* duckdb_value_varchar(duckdb_result* result, idx_t col, idx_t row);
const char* duckdb_result_error(duckdb_result* result);
void duckdb_free(void* ptr);

int main(void) {
  /* The script, whole: a start reads a few bytes, so no bound is needed
   * beyond what fits in memory. */
  size_t len = 0, cap = 4096;
  char* script = malloc(cap);
  if (!script) return 1;
  for (size_t n; (n = fread(script + len, 1, cap - len - 1, stdin)) > 0;) {
    len += n;
    if (cap - len < 2) {
      char* grown = realloc(script, cap *= 2);
      if (!grown) return 1;
      script = grown;
    }
  }
  script[len] = '\0';
  duckdb_config cfg = NULL;
  duckdb_database db = NULL;
  duckdb_connection con = NULL;
  char* err = NULL;
  if (duckdb_create_config(&cfg) != DuckDBSuccess) return 1;
  duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
  duckdb_set_config(cfg, "autoload_known_extensions", "false");
  if (duckdb_open_ext(":memory:", &db, cfg, &err) != DuckDBSuccess) {
    fprintf(stderr, "open: %s\n", err ? err : "failed");
    return 1;
  }
  duckdb_destroy_config(&cfg);
  if (duckdb_connect(db, &con) != DuckDBSuccess) return 1;
  duckdb_result res;
  memset(&res, 0, sizeof res);
  int rc = 0;
  if (duckdb_query(con, script, &res) != DuckDBSuccess) {
    fprintf(stderr, "query: %s\n", duckdb_result_error(&res));
    rc = 1;
  } else {
    char* v = duckdb_value_varchar(&res, 0, 0);
    printf("%s\n", v ? v : "NULL");
    duckdb_free(v);
  }
  duckdb_destroy_result(&res);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  free(script);
  return rc;
}
