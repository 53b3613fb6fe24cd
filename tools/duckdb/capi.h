// The few functions of DuckDB's C API that the command-line front end calls,
// declared by hand: the library ships without its header. They match the
// library pinned in package.json (DuckDB 1.5); the struct layouts and enum
// values are those of DuckDB's stable C API.
#pragma once

#include <cstdint>

extern "C" {

// Counts and positions alike. Columns, rows and extracted statements are numbered from 0, but
// bound parameters from 1: main.cpp prepares statement 0 and binds parameter 1.
typedef uint64_t idx_t;

typedef enum { DuckDBSuccess = 0, DuckDBError = 1 } duckdb_state;

// Each handle points to its own struct type, so the compiler rejects a connection passed where a
// database is expected. The close and destroy functions take the handle's address.
typedef struct _duckdb_database { void* internal_ptr; }* duckdb_database;
typedef struct _duckdb_connection { void* internal_ptr; }* duckdb_connection;
typedef struct _duckdb_config { void* internal_ptr; }* duckdb_config;
typedef struct _duckdb_extracted_statements { void* internal_ptr; }* duckdb_extracted_statements;
typedef struct _duckdb_prepared_statement { void* internal_ptr; }* duckdb_prepared_statement;
typedef struct _duckdb_logical_type { void* internal_ptr; }* duckdb_logical_type;
typedef struct _duckdb_data_chunk { void* internal_ptr; }* duckdb_data_chunk;
typedef struct _duckdb_vector { void* internal_ptr; }* duckdb_vector;
typedef struct _duckdb_appender { void* internal_ptr; }* duckdb_appender;
typedef struct _duckdb_value { void* internal_ptr; }* duckdb_value;
typedef struct _duckdb_replacement_scan_info { void* internal_ptr; }* duckdb_replacement_scan_info;
// `data` is the extra_data given at registration. A callback that returns without setting a
// function name leaves the table name unresolved by this scan.
typedef void (*duckdb_replacement_callback_t)(duckdb_replacement_scan_info info, const char* table_name, void* data);
typedef void (*duckdb_delete_callback_t)(void* data);

// The caller allocates this struct and some functions take it by value, so its size and field
// order must match the library's. Dropping the deprecated fields would move internal_data from
// offset 40 (with 8-byte pointers).
typedef struct {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
} duckdb_result;

// The column types the front end tells apart; every other type is printed
// as DuckDB's own text of the value.
typedef uint32_t duckdb_type;
// The numbers matter beyond equality: valueReaderKnows accepts the whole range from BOOLEAN (1) to
// DECIMAL (19). LIST (24) falls outside it, and UHUGEINT (32) needs a test of its own.
enum : duckdb_type {
  DUCKDB_TYPE_BOOLEAN = 1,
  DUCKDB_TYPE_TINYINT = 2,
  DUCKDB_TYPE_SMALLINT = 3,
  DUCKDB_TYPE_INTEGER = 4,
  DUCKDB_TYPE_BIGINT = 5,
  DUCKDB_TYPE_UTINYINT = 6,
  DUCKDB_TYPE_USMALLINT = 7,
  DUCKDB_TYPE_UINTEGER = 8,
  DUCKDB_TYPE_UBIGINT = 9,
  DUCKDB_TYPE_FLOAT = 10,
  DUCKDB_TYPE_DOUBLE = 11,
  DUCKDB_TYPE_HUGEINT = 16,
  DUCKDB_TYPE_DECIMAL = 19,
  DUCKDB_TYPE_LIST = 24,
  DUCKDB_TYPE_STRUCT = 25,
  DUCKDB_TYPE_MAP = 26,
  DUCKDB_TYPE_UNION = 28,
  DUCKDB_TYPE_UHUGEINT = 32,
  DUCKDB_TYPE_ARRAY = 33,
};

// What a prepared statement is, as DuckDB's parser and binder found it.
typedef uint32_t duckdb_statement_type;
// requireOneQuery accepts SELECT alone. Kinds that kindOf has no case for, such as RELATION or
// MULTI, are refused as "not a query".
enum : duckdb_statement_type {
  DUCKDB_STATEMENT_TYPE_INVALID = 0,
  DUCKDB_STATEMENT_TYPE_SELECT = 1,
  DUCKDB_STATEMENT_TYPE_INSERT = 2,
  DUCKDB_STATEMENT_TYPE_UPDATE = 3,
  DUCKDB_STATEMENT_TYPE_EXPLAIN = 4,
  DUCKDB_STATEMENT_TYPE_DELETE = 5,
  DUCKDB_STATEMENT_TYPE_PREPARE = 6,
  DUCKDB_STATEMENT_TYPE_CREATE = 7,
  DUCKDB_STATEMENT_TYPE_EXECUTE = 8,
  DUCKDB_STATEMENT_TYPE_ALTER = 9,
  DUCKDB_STATEMENT_TYPE_TRANSACTION = 10,
  DUCKDB_STATEMENT_TYPE_COPY = 11,
  DUCKDB_STATEMENT_TYPE_ANALYZE = 12,
  DUCKDB_STATEMENT_TYPE_VARIABLE_SET = 13,
  DUCKDB_STATEMENT_TYPE_CREATE_FUNC = 14,
  DUCKDB_STATEMENT_TYPE_DROP = 15,
  DUCKDB_STATEMENT_TYPE_EXPORT = 16,
  DUCKDB_STATEMENT_TYPE_PRAGMA = 17,
  DUCKDB_STATEMENT_TYPE_VACUUM = 18,
  DUCKDB_STATEMENT_TYPE_CALL = 19,
  DUCKDB_STATEMENT_TYPE_SET = 20,
  DUCKDB_STATEMENT_TYPE_LOAD = 21,
  DUCKDB_STATEMENT_TYPE_RELATION = 22,
  DUCKDB_STATEMENT_TYPE_EXTENSION = 23,
  DUCKDB_STATEMENT_TYPE_LOGICAL_PLAN = 24,
  DUCKDB_STATEMENT_TYPE_ATTACH = 25,
  DUCKDB_STATEMENT_TYPE_DETACH = 26,
  DUCKDB_STATEMENT_TYPE_MULTI = 27,
};

typedef uint32_t duckdb_result_type;
// runPrepared prints a result only when it is of this kind and has at least one column.
enum : duckdb_result_type { DUCKDB_RESULT_TYPE_QUERY_RESULT = 3 };

duckdb_state duckdb_create_config(duckdb_config* out_config);
duckdb_state duckdb_set_config(duckdb_config config, const char* name, const char* option);
void duckdb_destroy_config(duckdb_config* config);
// On failure out_error may hold a text that the caller releases with duckdb_free. The config can
// be destroyed once the database is open.
duckdb_state duckdb_open_ext(const char* path, duckdb_database* out_database, duckdb_config config,
                             char** out_error);
void duckdb_close(duckdb_database* database);
duckdb_state duckdb_connect(duckdb_database database, duckdb_connection* out_connection);
void duckdb_disconnect(duckdb_connection* connection);
// Releases the char* texts that duckdb_value_varchar, duckdb_get_varchar and duckdb_open_ext hand
// out. The const char* error texts belong to their objects and must not be passed here.
void duckdb_free(void* ptr);

// Returns the number of statements. 0 means either a parse error or a text with no statement, such
// as a lone comment; duckdb_extract_statements_error tells them apart, giving null for the latter.
idx_t duckdb_extract_statements(duckdb_connection connection, const char* query,
                                duckdb_extracted_statements* out_extracted_statements);
// A failed prepare can still set the output statement, which then carries the error text: read it
// with duckdb_prepare_error, then destroy the statement.
duckdb_state duckdb_prepare_extracted_statement(duckdb_connection connection,
                                                duckdb_extracted_statements extracted_statements,
                                                idx_t index, duckdb_prepared_statement* out_prepared_statement);
const char* duckdb_extract_statements_error(duckdb_extracted_statements extracted_statements);
void duckdb_destroy_extracted(duckdb_extracted_statements* extracted_statements);
const char* duckdb_prepare_error(duckdb_prepared_statement prepared_statement);
duckdb_state duckdb_prepare(duckdb_connection connection, const char* query,
                            duckdb_prepared_statement* out_prepared_statement);
duckdb_state duckdb_bind_varchar(duckdb_prepared_statement prepared_statement, idx_t param_idx, const char* val);
duckdb_state duckdb_execute_prepared(duckdb_prepared_statement prepared_statement, duckdb_result* out_result);
// A result whose chunks are made as they are fetched (read by chunks only).
duckdb_state duckdb_execute_prepared_streaming(duckdb_prepared_statement prepared_statement,
                                               duckdb_result* out_result);
void duckdb_destroy_prepare(duckdb_prepared_statement* prepared_statement);
duckdb_statement_type duckdb_prepared_statement_type(duckdb_prepared_statement statement);

// Null when there is no error. The text lives in the result, so copy it before
// duckdb_destroy_result.
const char* duckdb_result_error(duckdb_result* result);
void duckdb_destroy_result(duckdb_result* result);
duckdb_result_type duckdb_result_return_type(duckdb_result result);
idx_t duckdb_column_count(duckdb_result* result);
// Meant for materialized results; the rows of a streaming result are counted as their chunks are
// fetched.
idx_t duckdb_row_count(duckdb_result* result);
const char* duckdb_column_name(duckdb_result* result, idx_t col);
duckdb_type duckdb_column_type(duckdb_result* result, idx_t col);
bool duckdb_value_is_null(duckdb_result* result, idx_t col, idx_t row);
bool duckdb_value_boolean(duckdb_result* result, idx_t col, idx_t row);
int64_t duckdb_value_int64(duckdb_result* result, idx_t col, idx_t row);
char* duckdb_value_varchar(duckdb_result* result, idx_t col, idx_t row);
duckdb_state duckdb_query(duckdb_connection connection, const char* query, duckdb_result* out_result);

// Chunks of a result, and an appender that runs a statement over them
// (nested values are turned into text that way). A result read by chunks
// must not be read by the value functions above.
duckdb_logical_type duckdb_column_logical_type(duckdb_result* result, idx_t col);
duckdb_logical_type duckdb_create_logical_type(duckdb_type type);
void duckdb_destroy_logical_type(duckdb_logical_type* type);
// Null when no chunk is left. The caller destroys each chunk it gets.
duckdb_data_chunk duckdb_fetch_chunk(duckdb_result result);
duckdb_data_chunk duckdb_create_data_chunk(duckdb_logical_type* types, idx_t column_count);
void duckdb_destroy_data_chunk(duckdb_data_chunk* chunk);
idx_t duckdb_data_chunk_get_size(duckdb_data_chunk chunk);
// A new chunk has size 0, so its row count must be set after its vectors are filled, or no row is
// appended.
void duckdb_data_chunk_set_size(duckdb_data_chunk chunk, idx_t size);
duckdb_vector duckdb_data_chunk_get_vector(duckdb_data_chunk chunk, idx_t col_idx);
void* duckdb_vector_get_data(duckdb_vector vector);
// Shares the source's data instead of copying it. textResult gives a three-column result four
// vectors: 0 for the row number, and 1 to 3 referencing the source's 0 to 2.
void duckdb_vector_reference_vector(duckdb_vector to_vector, duckdb_vector from_vector);
// `query` reads the appended rows as a table called `table_name`; `types` and `column_names` must
// each have `column_count` entries.
duckdb_state duckdb_appender_create_query(duckdb_connection connection, const char* query, idx_t column_count,
                                          duckdb_logical_type* types, const char* table_name,
                                          const char** column_names, duckdb_appender* out_appender);
duckdb_state duckdb_append_data_chunk(duckdb_appender appender, duckdb_data_chunk chunk);
// Flushes the rows still buffered, so the statement's own failure may show only here and the state
// must be checked.
duckdb_state duckdb_appender_close(duckdb_appender appender);
const char* duckdb_appender_error(duckdb_appender appender);
duckdb_state duckdb_appender_destroy(duckdb_appender* appender);

// Flat values as the chunks of a result hold them, and the values made of
// them, whose text (duckdb_get_varchar) is DuckDB's own cast to VARCHAR.
typedef struct { int32_t days; } duckdb_date;
typedef struct { int64_t micros; } duckdb_time;
typedef struct { int64_t micros; } duckdb_timestamp;
typedef struct { int32_t months; int32_t days; int64_t micros; } duckdb_interval;
// The value is upper * 2^64 + lower in two's complement: -5 has upper -1 and lower 2^64 - 5.
typedef struct { uint64_t lower; int64_t upper; } duckdb_hugeint;
typedef struct { uint64_t lower; uint64_t upper; } duckdb_uhugeint;
// `value` is the number without its decimal point: 12.34 as DECIMAL(4,2) has value 1234, width 4
// and scale 2.
typedef struct { uint8_t width; uint8_t scale; duckdb_hugeint value; } duckdb_decimal;
// Up to 12 bytes lie in the struct itself; from 13 on, `ptr` leads to text held by the vector.
// `length` has the same place in both forms, so it can be read before choosing one. The text need
// not end in a NUL: copy it by length.
typedef struct {
  union {
    struct { uint32_t length; char prefix[4]; char* ptr; } pointer;
    struct { uint32_t length; char inlined[12]; } inlined;
  } value;
} duckdb_string_t;
enum : duckdb_type {
  DUCKDB_TYPE_TIMESTAMP = 12,
  DUCKDB_TYPE_DATE = 13,
  DUCKDB_TYPE_TIME = 14,
  DUCKDB_TYPE_INTERVAL = 15,
  DUCKDB_TYPE_VARCHAR = 17,
  DUCKDB_TYPE_BLOB = 18,
};
// One bit per row, set when the value is not null: row 70 is bit 6 of word 1. A null pointer means
// that no row is null.
uint64_t* duckdb_vector_get_validity(duckdb_vector vector);
uint8_t duckdb_decimal_width(duckdb_logical_type type);
uint8_t duckdb_decimal_scale(duckdb_logical_type type);
// The integer type that stores the unscaled value, chosen by width: SMALLINT up to 4 digits,
// INTEGER up to 9, BIGINT up to 18, HUGEINT beyond. Reading a vector with another size would pick
// up the wrong bytes.
duckdb_type duckdb_decimal_internal_type(duckdb_logical_type type);
duckdb_value duckdb_create_float(float input);
duckdb_value duckdb_create_double(double input);
duckdb_value duckdb_create_date(duckdb_date input);
duckdb_value duckdb_create_time(duckdb_time input);
duckdb_value duckdb_create_timestamp(duckdb_timestamp input);
duckdb_value duckdb_create_interval(duckdb_interval input);
duckdb_value duckdb_create_hugeint(duckdb_hugeint input);
duckdb_value duckdb_create_uhugeint(duckdb_uhugeint input);
duckdb_value duckdb_create_decimal(duckdb_decimal input);
duckdb_value duckdb_create_blob(const uint8_t* data, idx_t length);
char* duckdb_get_varchar(duckdb_value value);

duckdb_value duckdb_create_varchar(const char* text);
void duckdb_destroy_value(duckdb_value* value);
// `extra_data` must outlive the database's use of the callback. main passes its own Shell with no
// delete callback, as nothing there is to be freed.
void duckdb_add_replacement_scan(duckdb_database db, duckdb_replacement_callback_t replacement, void* extra_data,
                                 duckdb_delete_callback_t delete_callback);
// Replaces the table name with a call of this function. libraryTableScan sets "query" and adds the
// table's SELECT text as its one parameter.
void duckdb_replacement_scan_set_function_name(duckdb_replacement_scan_info info, const char* function_name);
void duckdb_replacement_scan_add_parameter(duckdb_replacement_scan_info info, duckdb_value parameter);

}  // extern "C"
