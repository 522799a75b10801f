// Support layer: lookup of one key in one section of an INI-style file.
// No state and no cache: every lookup reads and scans the whole file again.
#pragma once

// Size of the text buffer; at most INI_MAX_FILE_SIZE - 1 bytes of a file are used.
constexpr int INI_MAX_FILE_SIZE = 163840;

// Looks key up in section of file. Found: the value, cut to size - 1
// characters and then trimmed, is stored in value and 1 is returned. Not found
// or file unreadable: default_value (if not null, cut to size - 1) is stored
// and 0 is returned. A null section, key, value or file returns 0 and leaves
// value alone.
int read_profile_string(const char *section, const char *key, char *value, int size,
                        const char *default_value, const char *file);

// Reads file into text (a buffer of INI_MAX_FILE_SIZE bytes) up to a byte
// 0xFF, the end of the file or INI_MAX_FILE_SIZE - 1 bytes, and terminates it.
// Returns 1 and the number of bytes in *length, or 0 (length 0) for a null
// argument or a file that cannot be opened.
int load_ini_file(const char *file, char *text, int *length);

// Searches the terminated text. Found: stores the index after the section's
// '[' (sec_s), where its body starts (sec_e), the key line's first character
// (key_s), the index just before its '=' (key_e), just after the '=' (value_s)
// and the line's end (value_e), and returns 1. Not found: the six indexes are
// -1 and 0 is returned. A null section, key or text returns 0 at once.
int parse_file(const char *section, const char *key, const char *text, int *sec_s, int *sec_e,
               int *key_s, int *key_e, int *value_s, int *value_e);

// Removes spaces and tabs at both ends, in place (the text moves to the start
// of its buffer). Returns text; null for null.
char *str_trim(char *text);
// Copies the first n characters of src (all of it when shorter) to dest,
// terminated. Returns dest.
char *str_left(char *dest, const char *src, int n);

// Character tests of the scanner.
int newline(char c);        // carriage return or line feed
int end_of_string(char c);  // the zero byte
int left_barce(char c);     // '['
int isright_brace(char c);  // ']'
