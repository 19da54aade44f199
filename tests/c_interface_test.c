/* SPDX-License-Identifier: MIT */
/* The C interface from a program in C89: bytes with zero bytes in them, buffers too small and
 * right, the statuses of the real store from the environment and of a store that raises each
 * error. With the argument "refused-store" it runs under a VIMO_STORE that names no store: every
 * call answers VIMO_STORE_ERROR with a message, and the program goes on to its end. */
#include <stdio.h>
#include <string.h>

#include "support/raising_store.h"
#include "vimo/vimo_c.h"

/* A string literal as bytes and their size, zero bytes inside included. */
#define BYTES(literal) literal, sizeof(literal) - 1

/* The checks below add to this count instead of stopping, so one run reports everything that does
   not hold; main turns a count other than zero into exit status 1. */
static int failures = 0;

/* Macros, because only they can hand on the text of the condition and the line where it stands.
   Inside a helper, that is the helper's line and not its caller's. */
#define CHECK(condition) check((condition), #condition, __LINE__)
/* The call is evaluated once, as an argument, and so has ended before check_status reads the last
   error. Commas from BYTES do no harm here, as they stay inside the call's own parentheses. */
#define CHECK_STATUS(call, expected) check_status((call), (expected), #call, __LINE__)

static void check(int holds, const char* condition, int line) {
  if (!holds) {
    fprintf(stderr, "line %d: %s does not hold\n", line, condition);
    ++failures;
  }
}

static void check_status(vimo_status answered, vimo_status expected, const char* call, int line) {
  if (answered != expected) {
    fprintf(stderr, "line %d: %s answers %d, not %d (last error: %s)\n", line, call, (int)answered,
            (int)expected, vimo_last_error());
    ++failures;
  }
}

/* Starts from no attribute at the path, whatever an earlier run left. */
static void forget(const char* path, size_t path_size) {
  /* Kept in a variable because the check compares it twice, and the removal must run once. Either
     status leaves the path without an attribute. */
  vimo_status status = vimo_remove(path, path_size);
  CHECK(status == VIMO_OK || status == VIMO_NOT_FOUND);
}

static void values_with_zero_bytes_and_buffers(void) {
  char buffer[8];
  /* A value that no answer here gives, so that the zero checked below must have been written by
     vimo_get itself, also when it finds nothing. */
  size_t size = 99;
  /* BYTES gives 16 here: 11 for the name, one zero byte, 4 for the rest. An octal escape takes up
     to three digits, so the text after \0 in these literals must not begin with 0 to 7. */
  forget(BYTES("c-interface\0zero"));
  forget(BYTES("c-interface"));
  forget(BYTES("c-interface/empty"));

  CHECK_STATUS(vimo_get(BYTES("c-interface\0zero"), buffer, sizeof buffer, &size), VIMO_NOT_FOUND);
  CHECK(size == 0);
  CHECK(strstr(vimo_last_error(), "no attribute") != NULL);

  CHECK_STATUS(vimo_set(BYTES("c-interface\0zero"), BYTES("a\0b")), VIMO_OK);
  /* The bytes after the zero byte are part of the path. */
  CHECK_STATUS(vimo_get(BYTES("c-interface\0other"), buffer, sizeof buffer, &size), VIMO_NOT_FOUND);
  /* A set that cut its path at the zero byte would have written this shorter path, which is why it
     was cleared above. */
  CHECK_STATUS(vimo_get(BYTES("c-interface"), buffer, sizeof buffer, &size), VIMO_NOT_FOUND);

  /* The size alone, then a buffer one byte short, which is left as it was, then the right one. */
  CHECK_STATUS(vimo_get(BYTES("c-interface\0zero"), NULL, 0, &size), VIMO_TOO_SMALL);
  CHECK(size == 3);
  /* A known filling shows which bytes a call wrote. */
  memset(buffer, 'x', sizeof buffer);
  /* Reset, so that the 3 checked next comes from this call and not from the one before. */
  size = 0;
  CHECK_STATUS(vimo_get(BYTES("c-interface\0zero"), buffer, 2, &size), VIMO_TOO_SMALL);
  CHECK(size == 3);
  CHECK(buffer[0] == 'x' && buffer[1] == 'x');
  CHECK(strstr(vimo_last_error(), "smaller") != NULL);
  CHECK_STATUS(vimo_get(BYTES("c-interface\0zero"), buffer, 3, &size), VIMO_OK);
  /* memcmp, because a string comparison would end at the zero byte and never see the b. */
  CHECK(size == 3 && memcmp(buffer, "a\0b", 3) == 0);
  CHECK(buffer[3] == 'x'); /* no terminating zero is written */

  /* An empty value is there, and needs no buffer. */
  CHECK_STATUS(vimo_set(BYTES("c-interface/empty"), NULL, 0), VIMO_OK);
  size = 99;
  /* The same NULL and 0 answered VIMO_TOO_SMALL for three bytes; a value of no bytes fits in them. */
  CHECK_STATUS(vimo_get(BYTES("c-interface/empty"), NULL, 0, &size), VIMO_OK);
  CHECK(size == 0);

  CHECK_STATUS(vimo_remove(BYTES("c-interface\0zero")), VIMO_OK);
  CHECK_STATUS(vimo_remove(BYTES("c-interface\0zero")), VIMO_NOT_FOUND);
  CHECK_STATUS(vimo_get(BYTES("c-interface\0zero"), buffer, sizeof buffer, &size), VIMO_NOT_FOUND);
}

/* Needs no clearing first: the set replaces what an earlier run left. The value has 6 bytes, zero
   byte included, so a buffer of 5 is one short and one of 8 has room to spare. */
static void secrets(void) {
  char buffer[8];
  size_t size = 0;
  CHECK_STATUS(vimo_set_secret(BYTES("c-interface/secret"), BYTES("s\0cret")), VIMO_OK);
  CHECK_STATUS(vimo_get_secret(BYTES("c-interface/secret"), buffer, 5, &size), VIMO_TOO_SMALL);
  CHECK(size == 6);
  CHECK_STATUS(vimo_get_secret(BYTES("c-interface/secret"), buffer, sizeof buffer, &size), VIMO_OK);
  CHECK(size == 6 && memcmp(buffer, "s\0cret", 6) == 0);
  /* Secrets and plain attributes are apart. */
  CHECK_STATUS(vimo_get(BYTES("c-interface/secret"), buffer, sizeof buffer, &size), VIMO_NOT_FOUND);
  CHECK_STATUS(vimo_get_secret(BYTES("c-interface/no-secret"), buffer, sizeof buffer, &size),
               VIMO_NOT_FOUND);
}

static void compare_and_set(void) {
  char buffer[8];
  size_t size = 0;
  /* An earlier run leaves "two" here, and the first call below succeeds only while nothing is
     stored. */
  forget(BYTES("c-interface/cas"));
  /* The 1 after the expected value and its size says that the attribute must be missing. The same
     call again fails, because now "one" is there. */
  CHECK_STATUS(vimo_compare_and_set(BYTES("c-interface/cas"), NULL, 0, 1, BYTES("one")), VIMO_OK);
  CHECK_STATUS(vimo_compare_and_set(BYTES("c-interface/cas"), NULL, 0, 1, BYTES("two")),
               VIMO_CONDITION_FAILED);
  CHECK(strstr(vimo_last_error(), "exists") != NULL);
  /* "on" is the beginning of the stored "one": a comparison over the expected size alone would
     wrongly match. */
  CHECK_STATUS(vimo_compare_and_set(BYTES("c-interface/cas"), BYTES("on"), 0, BYTES("two")),
               VIMO_CONDITION_FAILED);
  /* An empty expected value is a value, not "missing". */
  CHECK_STATUS(vimo_compare_and_set(BYTES("c-interface/cas"), NULL, 0, 0, BYTES("two")),
               VIMO_CONDITION_FAILED);
  CHECK_STATUS(vimo_compare_and_set(BYTES("c-interface/cas"), BYTES("one"), 0, BYTES("two")),
               VIMO_OK);
  CHECK_STATUS(vimo_get(BYTES("c-interface/cas"), buffer, sizeof buffer, &size), VIMO_OK);
  CHECK(size == 3 && memcmp(buffer, "two", 3) == 0);
  /* "two" is the value stored at this point, so the refusal comes from giving an expected value
     together with the flag for a missing one. */
  CHECK_STATUS(vimo_compare_and_set(BYTES("c-interface/cas"), BYTES("two"), 1, BYTES("three")),
               VIMO_BAD_ARGUMENT);
}

/* What collect gathers in one listing. A stop_after of 0 never stops it, since seen is already 1
   at the first comparison; last keeps the newest path that fits with its closing zero, 31 bytes at
   most. */
struct listing {
  int seen;
  int stop_after;
  char last[32];
};

static int VIMO_CALL collect(void* user, const char* path, size_t path_size) {
  struct listing* listing = (struct listing*)user;
  ++listing->seen;
  /* Strictly less, to leave room for the zero that this callback adds itself; a longer path is
     counted but leaves last as it was. */
  if (path_size < sizeof listing->last) {
    memcpy(listing->last, path, path_size);
    listing->last[path_size] = '\0';
  }
  /* An answer other than zero ends the listing: with stop_after 1, the first path is also the last
     one seen. */
  return listing->seen == listing->stop_after;
}

static void listing(void) {
  struct listing all = {0, 0, ""};
  struct listing first = {0, 1, ""};
  /* Set in the order b, a, so that the checks below show a listing ordered by path: b comes last
     in the full one, a first in the one cut short. */
  CHECK_STATUS(vimo_set(BYTES("c-interface/list/b"), BYTES("2")), VIMO_OK);
  CHECK_STATUS(vimo_set(BYTES("c-interface/list/a"), BYTES("1")), VIMO_OK);
  /* Begins with "c-interface/list" but lacks the slash of the prefix asked for; if it were listed,
     all.seen would be 3. */
  CHECK_STATUS(vimo_set(BYTES("c-interface/listing"), BYTES("outside")), VIMO_OK);
  CHECK_STATUS(vimo_list(BYTES("c-interface/list/"), collect, &all), VIMO_OK);
  CHECK(all.seen == 2 && strcmp(all.last, "c-interface/list/b") == 0);
  CHECK_STATUS(vimo_list(BYTES("c-interface/list/"), collect, &first), VIMO_OK);
  CHECK(first.seen == 1 && strcmp(first.last, "c-interface/list/a") == 0);
}

/* The newest change that follow was given, and how many there were. value_size is kept even for a
   value too long for the 8 bytes of value, which is then not copied. */
struct feed {
  int seen;
  uint64_t position;
  int removed;
  vimo_kind kind;
  char value[8];
  size_t value_size;
};

static int VIMO_CALL follow(void* user, uint64_t position, vimo_kind kind, int removed,
                            const char* path, size_t path_size, const char* value,
                            size_t value_size) {
  struct feed* feed = (struct feed*)user;
  ++feed->seen;
  feed->position = position;
  feed->kind = kind;
  feed->removed = removed;
  feed->value_size = value_size;
  /* The size is compared first, so memcmp reads no more than the 16 bytes that both sides have. */
  CHECK(path_size == sizeof "c-interface\0feed" - 1 &&
        memcmp(path, "c-interface\0feed", path_size) == 0);
  if (value_size <= sizeof feed->value) {
    memcpy(feed->value, value, value_size);
  }
  return 0;
}

static void change_feed(void) {
  uint64_t start = 0;
#if defined(_WIN32)
  /* The registry's stack (policies, the user's values, the machine's) has a position for each
   * layer, which one number cannot carry. */
  CHECK_STATUS(vimo_feed_end(&start), VIMO_STORE_ERROR);
  CHECK(strstr(vimo_last_error(), "several layers") != NULL);
#else
  /* Starts with a kind that the change below does not have, so VIMO_KIND_PLAIN can only come from
     the callback. */
  struct feed set = {0, 0, 0, VIMO_KIND_LOCK, "", 0};
  struct feed removal = {0, 0, 0, VIMO_KIND_LOCK, "", 0};
  /* Taken before the write: the feed is then read from here, and what earlier tests or runs wrote
     lies before it. */
  CHECK_STATUS(vimo_feed_end(&start), VIMO_OK);
  CHECK_STATUS(vimo_set(BYTES("c-interface\0feed"), BYTES("v\0")), VIMO_OK);
  CHECK_STATUS(vimo_changes_after(start, 10, 2000, follow, &set), VIMO_OK);
  CHECK(set.seen == 1 && set.position > start && set.kind == VIMO_KIND_PLAIN && !set.removed);
  CHECK(set.value_size == 2 && memcmp(set.value, "v\0", 2) == 0);
  CHECK_STATUS(vimo_remove(BYTES("c-interface\0feed")), VIMO_OK);
  /* Reading after the position of the set must give the removal alone; if the position itself were
     included, seen would be 2. */
  CHECK_STATUS(vimo_changes_after(set.position, 10, 2000, follow, &removal), VIMO_OK);
  CHECK(removal.seen == 1 && removal.position > set.position && removal.removed);
#endif
}

/* Sizes matter as much as pointers here: NULL with size 0 is a valid empty value elsewhere in this
   program, so the NULL data below comes with a size other than zero. */
static void bad_arguments(void) {
  char buffer[4];
  size_t size = 0;
  CHECK_STATUS(vimo_get(NULL, 1, buffer, sizeof buffer, &size), VIMO_BAD_ARGUMENT);
  CHECK(strstr(vimo_last_error(), "vimo_get: a NULL pointer") != NULL);
  CHECK_STATUS(vimo_get(BYTES("c-interface/x"), NULL, 4, &size), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_get(BYTES("c-interface/x"), buffer, sizeof buffer, NULL), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_get_secret(NULL, 1, buffer, sizeof buffer, &size), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_set(NULL, 1, BYTES("v")), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_set(BYTES("c-interface/x"), NULL, 1), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_set_secret(BYTES("c-interface/x"), NULL, 1), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_remove(NULL, 1), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_compare_and_set(BYTES("c-interface/x"), NULL, 1, 0, BYTES("v")),
               VIMO_BAD_ARGUMENT);
  /* collect would write through its NULL user, so the refusal has to come before any callback; the
     same holds for follow below. */
  CHECK_STATUS(vimo_list(NULL, 1, collect, NULL), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_list(BYTES("c-interface/"), NULL, NULL), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_feed_end(NULL), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_changes_after(0, 10, 0, NULL, NULL), VIMO_BAD_ARGUMENT);
  CHECK_STATUS(vimo_changes_after(0, 0, 0, follow, NULL), VIMO_BAD_ARGUMENT);
  /* Nothing was written by any of them. */
  CHECK_STATUS(vimo_get(BYTES("c-interface/x"), buffer, sizeof buffer, &size), VIMO_NOT_FOUND);
}

/* Every call answers `expected`, with a message that holds `message`. */
static void every_call_answers(vimo_status expected, const char* message) {
  char buffer[4];
  size_t size = 0;
  uint64_t position = 0;
  struct listing all = {0, 0, ""};
  struct feed changes = {0, 0, 0, VIMO_KIND_LOCK, "", 0};
  /* The answers are gathered first and compared afterwards. A call added here needs a larger array
     and a larger bound in the loop. */
  vimo_status answers[9];
  int call;
  answers[0] = vimo_get(BYTES("c-interface/p"), buffer, sizeof buffer, &size);
  answers[1] = vimo_get_secret(BYTES("c-interface/p"), buffer, sizeof buffer, &size);
  answers[2] = vimo_set(BYTES("c-interface/p"), BYTES("v"));
  answers[3] = vimo_set_secret(BYTES("c-interface/p"), BYTES("v"));
  answers[4] = vimo_remove(BYTES("c-interface/p"));
  answers[5] = vimo_compare_and_set(BYTES("c-interface/p"), NULL, 0, 1, BYTES("v"));
  answers[6] = vimo_list(BYTES("c-interface/"), collect, &all);
  answers[7] = vimo_feed_end(&position);
  answers[8] = vimo_changes_after(0, 10, 0, follow, &changes);
  for (call = 0; call < 9; ++call) {
    if (answers[call] != expected) {
      fprintf(stderr, "call %d answers %d, not %d (%s)\n", call, (int)answers[call], (int)expected,
              vimo_last_error());
      ++failures;
    }
  }
  /* The message is the one left by the last of the calls, the read of the feed. */
  if (strstr(vimo_last_error(), message) == NULL) {
    fprintf(stderr, "the last error '%s' does not say '%s'\n", vimo_last_error(), message);
    ++failures;
  }
  /* A call that fails must not have run its callback either. */
  CHECK(all.seen == 0 && changes.seen == 0);
}

static void statuses_of_errors(void) {
  /* Several errors share VIMO_STORE_ERROR, so the part of the message in each row is what tells
     them apart. */
  static const struct {
    const char* error;
    vimo_status status;
    const char* message;
  } rows[] = {{"outcome-unknown", VIMO_OUTCOME_UNKNOWN, "sync failed"},
              {"locked", VIMO_LOCKED, "locks the path"},
              {"invalid-value", VIMO_INVALID_VALUE, "wants an integer"},
              {"feed-gap", VIMO_FEED_GAP, "not kept"},
              {"store-error", VIMO_STORE_ERROR, "unreadable"},
              {"invalid-argument", VIMO_BAD_ARGUMENT, "no position"},
              {"out-of-memory", VIMO_STORE_ERROR, "out of memory"},
              {"fatal", VIMO_STORE_ERROR, "broken"},
              {"unknown", VIMO_STORE_ERROR, "unknown type"}};
  size_t row;
  for (row = 0; row < sizeof rows / sizeof rows[0]; ++row) {
    /* Printed on success too: every_call_answers does not name the error, so this line shows which
       row a failure after it belongs to. */
    fprintf(stderr, "the store raises: %s\n", rows[row].error);
    CHECK(raising_store_use(rows[row].error) == 0);
    every_call_answers(rows[row].status, rows[row].message);
  }
  /* This store is checked with a set alone, which must turn a write that was not stored into an
     error. */
  CHECK(raising_store_use("refused") == 0);
  CHECK_STATUS(vimo_set(BYTES("c-interface/p"), BYTES("v")), VIMO_STORE_ERROR);
  CHECK(strstr(vimo_last_error(), "did not store") != NULL);
}

int main(int argc, char** argv) {
#if defined(_WIN32)
  const char* refusal = "names no registry key";
#else
  const char* refusal = "looks like a URL";
#endif
  /* A run of its own, because here the store named by the environment must fail, while the other
     tests need one that works. */
  if (argc == 2 && strcmp(argv[1], "refused-store") == 0) {
    every_call_answers(VIMO_STORE_ERROR, refusal);
    every_call_answers(VIMO_STORE_ERROR, refusal); /* and again: nothing ended */
  } else {
    values_with_zero_bytes_and_buffers();
    secrets();
    compare_and_set();
    listing();
    change_feed();
    bad_arguments();
    statuses_of_errors(); /* last: it replaces the store */
  }
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    /* Not the count itself: where an exit status keeps only 8 bits, 256 failures would read as 0,
       a success. */
    return 1;
  }
  return 0;
}
