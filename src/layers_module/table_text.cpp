// rasterloom_layers._native.csv_rows: the rows of a line table as CSV text,
// formatted without the interpreter lock.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "interop/boundary.hpp"
#include "interop/python.hpp"
#include "layers_module/call_path.hpp"
#include "support/number_text.hpp"

namespace rasterloom::layers_module {
namespace {

using interop::PythonErrorSet;
using interop::Ref;

// Formats a tuple of columns as CSV bytes. csv_rows checks the arguments, wraps each column in a
// Column that holds its buffer for the call, and requires all columns to have the same row count.
// Without the interpreter lock it then fills one presized string row by row, trims it, and copies
// it into a bytes object. Each Column decodes element i by its kind, copying it out bytewise
// because the buffer may be unaligned.
[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonErrorSet{};
}

// One column: its buffer, held until the call returns, and its element type
// ('d' float64, 'f' float32, 'q' int64).
class Column {
public:
    // The kind is checked before the buffer is taken. The length must be a whole number of
    // elements: 12 bytes is three 'f' rows but is rejected for 'd' or 'q'.
    Column(PyObject* object, char kind) : kind_(kind) {
        if (kind != 'd' && kind != 'f' && kind != 'q') {
            raise(PyExc_ValueError, "csv_rows() kinds must be 'd', 'f' or 'q'");
        }
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) {
            throw PythonErrorSet{};
        }
        held_ = true;
        if (view_.len < 0 || static_cast<std::size_t>(view_.len) % item() != 0) {
            raise(PyExc_ValueError, "csv_rows() columns must hold whole elements of their kind");
        }
    }
    // Clearing other.held_ means a moved-from Column does not release a buffer the new one now
    // holds.
    Column(Column&& other) noexcept : view_(other.view_), held_(other.held_), kind_(other.kind_) {
        other.held_ = false;
    }
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    Column& operator=(Column&&) = delete;
    ~Column() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    std::size_t rows() const noexcept { return static_cast<std::size_t>(view_.len) / item(); }

    // Element i as text at `at` (room for NUMBER_TEXT_MAX characters); the
    // buffer may be unaligned, so the element is copied out bytewise.
    char* write(char* at, std::size_t i) const noexcept {
        // The byte offset of row i: for 'f', row 3 starts at byte 12.
        const char* from = static_cast<const char*>(view_.buf) + i * item();
        if (kind_ == 'd') {
            double v;
            std::memcpy(&v, from, sizeof v);
            return text::write_number(at, v);
        }
        if (kind_ == 'f') {
            float v;
            std::memcpy(&v, from, sizeof v);
            return text::write_number(at, v);
        }
        std::int64_t v;
        std::memcpy(&v, from, sizeof v);
        return text::write_integer(at, v);
    }

private:
    // 'd' and 'q' both use 8-byte elements.
    std::size_t item() const noexcept { return kind_ == 'f' ? 4 : 8; }

    Py_buffer view_{};
    bool held_ = false;
    char kind_;
};

PyObject* csv_rows(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        raise(PyExc_TypeError, "csv_rows() takes exactly 3 arguments");
    }
    PyObject* columns = args[0];
    if (!PyTuple_Check(columns)) {
        raise(PyExc_TypeError, "csv_rows() argument 'columns' must be a tuple");
    }
    Py_ssize_t kinds_length = 0;
    // kinds_length is a count of UTF-8 bytes. A non-ASCII kind therefore fails either the count
    // check below or the kind check in Column.
    const char* kinds = PyUnicode_Check(args[1]) ? PyUnicode_AsUTF8AndSize(args[1], &kinds_length) : nullptr;
    if (kinds == nullptr) {
        PyErr_Clear();
        raise(PyExc_TypeError, "csv_rows() argument 'kinds' must be str");
    }
    const Py_ssize_t count = PyTuple_Size(columns);
    // Requiring at least one column guarantees that held.front() exists and that each row writes
    // at least one comma.
    if (kinds_length != count || count == 0) {
        raise(PyExc_ValueError, "csv_rows() needs one kind per column, and a column at least");
    }
    std::string lead;
    if (args[2] != Py_None) {
        char* bytes = nullptr;
        Py_ssize_t length = 0;
        if (!PyBytes_Check(args[2]) || PyBytes_AsStringAndSize(args[2], &bytes, &length) != 0) {
            PyErr_Clear();
            raise(PyExc_TypeError, "csv_rows() argument 'lead' must be bytes or None");
        }
        lead.assign(bytes, static_cast<std::size_t>(length));
        // The comma joins the lead to the first column: b"7" gives rows that begin "7,".
        lead += ',';
    }
    std::vector<Column> held;
    held.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t c = 0; c < count; ++c) {
        // PyTuple_GetItem returns a borrowed reference, which stays valid because the tuple is
        // held by the call's arguments. Each column's row count is compared with the first
        // column's.
        held.emplace_back(PyTuple_GetItem(columns, c), kinds[c]);
        if (held.back().rows() != held.front().rows()) {
            raise(PyExc_ValueError, "csv_rows() columns must be of one length");
        }
    }
    const std::size_t rows = held.front().rows();
    // Every row fits in its lead and NUMBER_TEXT_MAX + 1 characters a
    // column; the text is cut to its length at the end.
    const std::size_t row_room = lead.size() + (text::NUMBER_TEXT_MAX + 1) * held.size();
    std::string out = interop::without_interpreter_lock([&] {
        // For a 2-byte lead and 3 columns, row_room is 2 + 33·3 = 101 bytes per row, so no row can
        // overrun its share.
        std::string text(rows * row_room, '\0');
        char* at = text.data();
        for (std::size_t i = 0; i < rows; ++i) {
            std::memcpy(at, lead.data(), lead.size());
            at += lead.size();
            for (std::size_t c = 0; c < held.size(); ++c) {
                at = held[c].write(at, i);
                *at++ = ',';
            }
            // Overwrites the comma that followed the row's last column.
            at[-1] = '\n';   // in place of the last comma
        }
        // Cuts the unused room. With zero rows the result is empty, and the call returns b"".
        text.resize(static_cast<std::size_t>(at - text.data()));
        return text;
    });
    return Ref::checked(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()))).release();
}

}  // namespace

// The entry is shaped like the ones in call_path.cpp and is declared in call_path.hpp.
PyObject* csv_rows_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return interop::guarded<PyObject*>(nullptr, [&]() { return csv_rows(args, nargs); });
}

}  // namespace rasterloom::layers_module
