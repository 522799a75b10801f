// Support layer: INI profile reader. Every lookup reads the whole file into
// one buffer and scans it from the start; nothing is cached.
#include "support/inifile.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The white space skipped between a section's ']' and its body.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A '[' at the start of the text or right after a line end opens a section.
bool is_header(const char *text, int i) {
    return left_barce(text[i]) && (i == 0 || newline(text[i - 1]));
}

// Index of the first carriage return, line feed or terminator from i on.
int line_end(const char *text, int i) {
    while (!end_of_string(text[i]) && !newline(text[i])) {
        ++i;
    }
    return i;
}

// Half-open range [b, e) of text with spaces and tabs removed at both ends.
void trim_range(const char *text, int *b, int *e) {
    while (*b < *e && is_blank(text[*b])) {
        ++*b;
    }
    while (*e > *b && is_blank(text[*e - 1])) {
        --*e;
    }
}

bool range_equals(const char *text, int b, int e, const char *want) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    return std::strlen(want) == n && std::memcmp(text + b, want, n) == 0;
}

void store(int *slot, int value) {
    if (slot != nullptr) {
        *slot = value;
    }
}

// Copies at most size - 1 characters of src into value and terminates it.
void copy_cut(char *value, int size, const char *src, int n) {
    if (size <= 0) {
        return;
    }
    if (n > size - 1) {
        n = size - 1;
    }
    std::memset(value, 0, static_cast<std::size_t>(size));
    std::memcpy(value, src, static_cast<std::size_t>(n));
    value[n] = '\0';
}

}  // namespace

int newline(char c) {
    return c == '\n' || c == '\r' ? 1 : 0;
}
int end_of_string(char c) {
    return c == '\0' ? 1 : 0;
}
int left_barce(char c) {
    return c == '[' ? 1 : 0;
}
int isright_brace(char c) {
    return c == ']' ? 1 : 0;
}

char *str_trim(char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    int b = 0;
    int e = static_cast<int>(std::strlen(text));
    trim_range(text, &b, &e);
    std::memmove(text, text + b, static_cast<std::size_t>(e - b));
    text[e - b] = '\0';
    return text;
}

char *str_left(char *dest, const char *src, int n) {
    int len = static_cast<int>(std::strlen(src));
    if (n < 0) {
        n = 0;
    }
    if (len > n) {
        len = n;
    }
    std::memmove(dest, src, static_cast<std::size_t>(len));
    dest[len] = '\0';
    return dest;
}

int load_ini_file(const char *file, char *text, int *length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (file == nullptr || text == nullptr) {
        return 0;
    }
    std::FILE *fp = std::fopen(file, "rb");
    if (fp == nullptr) {
        return 0;
    }
    int n = 0;
    while (n < INI_MAX_FILE_SIZE - 1) {
        const int c = std::fgetc(fp);
        // A byte 0xFF ends the text as the end of the file does.
        if (c == EOF || c == 0xFF) {
            break;
        }
        text[n++] = static_cast<char>(c);
    }
    text[n] = '\0';
    std::fclose(fp);
    store(length, n);
    return 1;
}

int parse_file(const char *section, const char *key, const char *text, int *sec_s, int *sec_e,
               int *key_s, int *key_e, int *value_s, int *value_e) {
    if (text == nullptr || section == nullptr || key == nullptr) {
        return 0;
    }
    int *const slots[] = {sec_s, sec_e, key_s, key_e, value_s, value_e};
    for (int *slot : slots) {
        store(slot, -1);
    }

    int i = 0;
    while (!end_of_string(text[i])) {
        if (!is_header(text, i)) {
            ++i;
            continue;
        }
        // The name runs to the next ']' (over line ends, too) or the text's end.
        const int name_start = i + 1;
        int close = name_start;
        while (!end_of_string(text[close]) && !isright_brace(text[close])) {
            ++close;
        }
        int nb = name_start;
        int ne = close;
        trim_range(text, &nb, &ne);
        if (end_of_string(text[close])) {
            return 0;
        }
        if (!range_equals(text, nb, ne, section)) {
            i = close;
            continue;
        }

        int p = close + 1;
        while (is_space(text[p])) {
            ++p;
        }
        const int body = p;
        bool next_header = false;
        while (!end_of_string(text[p])) {
            if (is_header(text, p) && p > 0) {
                // The body has ended; a later section of the same name is
                // searched too.
                next_header = true;
                break;
            }
            const int end = line_end(text, p);
            if (text[p] != ';') {
                int eq = p;
                while (eq < end && text[eq] != '=') {
                    ++eq;
                }
                if (eq < end && eq != p) {
                    int kb = p;
                    int ke = eq;
                    trim_range(text, &kb, &ke);
                    if (range_equals(text, kb, ke, key)) {
                        store(sec_s, name_start);
                        store(sec_e, body);
                        store(key_s, p);
                        store(key_e, eq - 1);
                        store(value_s, eq + 1);
                        store(value_e, end);
                        return 1;
                    }
                }
            }
            if (end_of_string(text[end])) {
                break;
            }
            p = end + 1;
        }
        if (!next_header) {
            return 0;
        }
        i = p;
    }
    return 0;
}

int read_profile_string(const char *section, const char *key, char *value, int size,
                        const char *default_value, const char *file) {
    char text[INI_MAX_FILE_SIZE];
    std::memset(text, 0, sizeof text);
    if (section == nullptr || key == nullptr || value == nullptr || file == nullptr) {
        return 0;
    }
    int length = 0;
    int sec_s = -1, sec_e = -1, key_s = -1, key_e = -1, value_s = -1, value_e = -1;
    if (load_ini_file(file, text, &length) == 1 &&
        parse_file(section, key, text, &sec_s, &sec_e, &key_s, &key_e, &value_s, &value_e) == 1) {
        if (size > 0) {
            copy_cut(value, size, text + value_s, value_e - value_s);
            str_trim(value);
        }
        return 1;
    }
    if (default_value != nullptr) {
        copy_cut(value, size, default_value, static_cast<int>(std::strlen(default_value)));
    }
    return 0;
}
