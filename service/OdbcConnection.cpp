/*
 * Wraps the ODBC wide-character API. Text goes in as UTF-8 and is converted to UTF-16, and results
 * come back as UTF-8. Handles owns the environment and connection handles for the object's
 * lifetime, and Connect stores the connection string that every later error message is passed
 * through OdbcMaskSecrets with. Each Query or Execute creates a Statement that prepares the SQL,
 * binds every parameter as text, executes, then fetches all rows or reads the row count. The
 * Statement is freed on return or when it throws.
 */
#include "service/OdbcConnection.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "service/OdbcConnectionString.h"

namespace {

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string ToUtf16(const std::string& s) {
  // Each invalid byte becomes one U+FFFD and decoding resumes at the next byte. For example, the
  // overlong C0 80 gives two U+FFFD, while C3 A9 decodes to U+00E9.
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= s.size();
      // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four.
      char32_t v = c & (0x7F >> len);
      for (size_t k = 1; ok && k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      // The table gives the smallest code point each length may encode, so overlong forms are
      // rejected, as are surrogates and values above U+10FFFF.
      static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    // Code points above the BMP become a surrogate pair, for example U+1F600 becomes D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(const SQLWCHAR* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    // A high surrogate is joined with the unit after it only when that unit is a low surrogate;
    // any other surrogate becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// Lets a u16string's buffer be passed where the ODBC calls take SQLWCHAR pointers.
SQLWCHAR* W(std::u16string& s) {
  return reinterpret_cast<SQLWCHAR*>(s.data());
}

bool Ok(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The diagnostic records of a handle on one line, joined by "; ".
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string all;
  if (handle == SQL_NULL_HANDLE) return all;
  // Reads at most 10 records and stops at the first call that fails, which includes running out of
  // records.
  for (SQLSMALLINT rec = 1; rec <= 10; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[1024] = {};
    SQLSMALLINT len = 0;
    const SQLRETURN rc =
        SQLGetDiagRecW(type, handle, rec, state, &native, text, sizeof text / sizeof text[0], &len);
    if (!Ok(rc)) break;
    // len can report a message longer than the buffer, so n is capped below the terminator.
    const size_t n = std::min<size_t>(len < 0 ? 0 : len, sizeof text / sizeof text[0] - 1);
    std::string msg = ToUtf8(text, n);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) {
      msg.pop_back();
    }
    // One line: the message ends up in a log line.
    for (char& c : msg) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    if (msg.empty()) continue;
    if (!all.empty()) all += "; ";
    all += msg;
  }
  return all;
}

}  // namespace

struct OdbcConnection::Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;

  // The connection is disconnected before its handle is freed, and it is freed before the
  // environment, since the environment is its parent.
  ~Handles() {
    if (connected) SQLDisconnect(dbc);
    if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

namespace {

// A statement handle freed on every path.
class Statement {
 public:
  // connectionString_ refers to the caller's string, so a Statement must not outlive that string.
  // The diagnostics are read from the connection handle because no statement handle exists yet.
  Statement(SQLHDBC dbc, const std::string& connectionString) : connectionString_(connectionString) {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_))) {
      const std::string msg = Diagnostics(SQL_HANDLE_DBC, dbc);
      stmt_ = SQL_NULL_HSTMT;
      throw OdbcError(
          OdbcMaskSecrets(msg.empty() ? "ODBC statement could not be allocated" : msg, connectionString_));
    }
  }
  ~Statement() {
    if (stmt_ != SQL_NULL_HSTMT) {
      SQLFreeStmt(stmt_, SQL_CLOSE);
      SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Check(SQLRETURN rc, const char* what) const {
    // SQL_NO_DATA passes because SQLExecute returns it for an UPDATE or DELETE that touches no
    // rows.
    if (Ok(rc) || rc == SQL_NO_DATA) return;
    std::string msg = Diagnostics(SQL_HANDLE_STMT, stmt_);
    if (msg.empty()) msg = std::string("ODBC ") + what + " failed";
    throw OdbcError(OdbcMaskSecrets(msg, connectionString_));
  }

  // Prepares `sql`, binds `params` as text and executes. The parameter buffers live in this object
  // until the statement is freed.
  void Run(const std::string& sql, const std::vector<std::string>& params) {
    std::u16string wsql = ToUtf16(sql);
    Check(SQLPrepareW(stmt_, W(wsql), static_cast<SQLINTEGER>(wsql.size())), "prepare");
    values_.clear();
    // Reserving keeps push_back from moving the strings, whose buffers are bound by address.
    // lengths_ is sized up front for the same reason.
    values_.reserve(params.size());
    lengths_.assign(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      values_.push_back(ToUtf16(params[i]));
      std::u16string& v = values_.back();
      lengths_[i] = static_cast<SQLLEN>(v.size() * sizeof(char16_t));
      // A column size of 0 is refused by some drivers; an empty text still has length 0.
      const SQLULEN columnSize = v.empty() ? 1 : v.size();
      Check(SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                             SQL_WVARCHAR, columnSize, 0, W(v), lengths_[i], &lengths_[i]),
            "bind");
    }
    Check(SQLExecute(stmt_), "execute");
  }

  // Each row holds one optional text per result column, nullopt for a SQL NULL.
  std::vector<OdbcRow> FetchAll() {
    SQLSMALLINT columns = 0;
    Check(SQLNumResultCols(stmt_, &columns), "describe");
    std::vector<OdbcRow> rows;
    while (true) {
      const SQLRETURN rc = SQLFetch(stmt_);
      if (rc == SQL_NO_DATA) break;
      Check(rc, "fetch");
      OdbcRow row;
      row.reserve(columns);
      for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
        row.push_back(ReadText(c));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  long RowCount() {
    SQLLEN n = 0;
    Check(SQLRowCount(stmt_, &n), "row count");
    // A negative count (the driver does not know it) is reported as 0.
    return n < 0 ? 0 : static_cast<long>(n);
  }

 private:
  // One column of the current row as text, read in pieces so a value of any length arrives whole.
  std::optional<std::string> ReadText(SQLUSMALLINT column) {
    constexpr size_t kChars = 2048;
    SQLWCHAR buf[kChars + 1];
    std::u16string value;
    while (true) {
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(stmt_, column, SQL_C_WCHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      Check(rc, "read");
      if (ind == SQL_NULL_DATA) return std::nullopt;
      // For a value of 5000 characters, the first call reports 10000 bytes and takes 2048. The
      // second reports 5904 bytes and takes 2048 again. The third reports 1808 bytes, takes 904
      // and returns SQL_SUCCESS.
      size_t got = kChars;  // a full buffer less its terminator
      if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) / sizeof(SQLWCHAR) < kChars) {
        got = static_cast<size_t>(ind) / sizeof(SQLWCHAR);
      }
      value.append(reinterpret_cast<const char16_t*>(buf), got);
      if (rc == SQL_SUCCESS) break;
      // SQL_SUCCESS_WITH_INFO with a value that fit means something other than truncation.
      if (got < kChars) break;
    }
    return ToUtf8(reinterpret_cast<const SQLWCHAR*>(value.data()), value.size());
  }

  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  const std::string& connectionString_;
  std::vector<std::u16string> values_;
  std::vector<SQLLEN> lengths_;
};

}  // namespace

OdbcConnection::OdbcConnection() : handles_(std::make_unique<Handles>()) {
  // The handle is reset on failure, because the Handles destructor still runs when the constructor
  // throws and must not free it.
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handles_->env))) {
    handles_->env = SQL_NULL_HENV;
    throw OdbcError("ODBC environment could not be allocated");
  }
  if (!Ok(SQLSetEnvAttr(handles_->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                        0))) {
    const std::string msg = Diagnostics(SQL_HANDLE_ENV, handles_->env);
    throw OdbcError(msg.empty() ? "ODBC version could not be set" : msg);
  }
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, handles_->env, &handles_->dbc))) {
    handles_->dbc = SQL_NULL_HDBC;
    const std::string msg = Diagnostics(SQL_HANDLE_ENV, handles_->env);
    throw OdbcError(msg.empty() ? "ODBC connection could not be allocated" : msg);
  }
}

void OdbcConnection::Connect(const std::string& connectionString, int loginTimeoutSeconds) {
  connectionString_ = connectionString;
  // The return value is ignored, so a driver that refuses the attribute still connects.
  if (loginTimeoutSeconds > 0) {
    // Some drivers do not support the attribute; the connect still works, only unbounded.
    SQLSetConnectAttrW(handles_->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(loginTimeoutSeconds)),
                       SQL_IS_UINTEGER);
  }
  std::u16string wconn = ToUtf16(connectionString_);
  const SQLRETURN rc =
      SQLDriverConnectW(handles_->dbc, nullptr, W(wconn), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!Ok(rc)) {
    std::string msg = Diagnostics(SQL_HANDLE_DBC, handles_->dbc);
    if (msg.empty()) msg = "ODBC connection failed";
    throw OdbcError(OdbcMaskSecrets(msg, connectionString_));
  }
  // Set only after a successful connect, so the destructor disconnects only an open connection.
  handles_->connected = true;
}

OdbcConnection::~OdbcConnection() = default;

// The rows are fetched before stmt is destroyed, and the statement is freed even when Run or
// FetchAll throws.
std::vector<OdbcRow> OdbcConnection::Query(const std::string& sql, const std::vector<std::string>& params) {
  Statement stmt(handles_->dbc, connectionString_);
  stmt.Run(sql, params);
  return stmt.FetchAll();
}

long OdbcConnection::Execute(const std::string& sql, const std::vector<std::string>& params) {
  Statement stmt(handles_->dbc, connectionString_);
  stmt.Run(sql, params);
  return stmt.RowCount();
}
