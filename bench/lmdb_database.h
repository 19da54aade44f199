// A key-value file of LMDB, written by hand with its defaults (each commit synced before it
// returns): the peer of the durable store's large writes.
#pragma once

#include <lmdb.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// An LMDB environment in the folder `folder`, made if missing, with one unnamed database. A
// failed call ends the program, so a baseline never times a write that did nothing.
class LmdbDatabase {
 public:
  explicit LmdbDatabase(const std::string& folder) {
    ::mkdir(folder.c_str(), 0700);
    check(mdb_env_create(&env_));
    check(mdb_env_set_mapsize(env_, mapBytes));
    check(mdb_env_open(env_, folder.c_str(), 0, 0600));
    MDB_txn* transaction = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &transaction));
    check(mdb_dbi_open(transaction, nullptr, 0, &database_));
    check(mdb_txn_commit(transaction));
  }
  ~LmdbDatabase() { mdb_env_close(env_); }
  LmdbDatabase(const LmdbDatabase&) = delete;
  LmdbDatabase& operator=(const LmdbDatabase&) = delete;

  // Stores `value` at `key` in a transaction of its own, synced by its commit.
  void setInTransaction(const std::string& key, const std::string& value) {
    MDB_txn* transaction = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &transaction));
    MDB_val keyBytes{key.size(), const_cast<char*>(key.data())};
    MDB_val valueBytes{value.size(), const_cast<char*>(value.data())};
    check(mdb_put(transaction, database_, &keyBytes, &valueBytes, 0));
    check(mdb_txn_commit(transaction));
  }

 private:
  static constexpr std::size_t mapBytes = std::size_t{1} << 30;

  static void check(int result) {
    if (result != MDB_SUCCESS) {
      std::fprintf(stderr, "lmdb: %s\n", mdb_strerror(result));
      std::abort();
    }
  }

  MDB_env* env_ = nullptr;
  MDB_dbi database_ = 0;
};

}  // namespace bench
