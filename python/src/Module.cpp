// The extension module kreo._kreo: the classes of the kreo package, their docstrings, and the
// mapping of the runtime's failures to Python exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>

#include "Errors.h"
#include "Model.h"
#include "Process.h"
#include "kreo/runtime/Benchmark.h"
#include "kreo/runtime/Files.h"
#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/TfliteModel.h"

namespace py = pybind11;

namespace kreo {
namespace python {

namespace {

// Keeps "not given" apart from a path: None stays an empty optional, and sessionOptions and
// compileLocked then leave the runtime's own defaults for the plug-in and the cache folder.
std::optional<std::string> pathText(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// Missing values print as None, as the Python properties return them, but a missing reason is left
// out altogether. A refused record reads SupportRecord(index=2, operation='ADD',
// input_type='TENSOR_FP32', level=1, reason='...').
std::string recordRepr(const SupportRecord& r) {
  std::string text = "SupportRecord(index=" + std::to_string(r.index) + ", operation='" +
                     r.operation + "', input_type=" +
                     (r.inputType ? "'" + *r.inputType + "'" : std::string("None")) +
                     ", level=" + (r.level ? std::to_string(*r.level) : std::string("None"));
  // Going through Python's repr puts the quotes on and escapes any quote, backslash or line break
  // in the plug-in's words. The type names above are put between plain quotes instead.
  if (r.reason) text += ", reason=" + std::string(py::repr(py::str(*r.reason)));
  return text + ")";
}

// Skipped operators are mentioned only when there are some, and they are not part of the total:
// four of five operations in two groups with one skipped gives "4 of 5 operations on the DSP in 2
// partitions, 1 not read". Zero partitions takes the plural.
std::string reportRepr(const SupportReport& r) {
  const size_t parts = r.partitions.size();
  return "<kreo.SupportReport: " + std::to_string(r.supported) + " of " +
         std::to_string(r.operations.size()) + " operations on the DSP in " +
         std::to_string(parts) + (parts == 1 ? " partition" : " partitions") +
         (r.unread.empty() ? "" : ", " + std::to_string(r.unread.size()) + " not read") + ">";
}

// Name, dtype and quantization appear only when the operand has them, so a nameless float input
// shows just its position, index, type, shape and dtype. The repr of a name calls into Python and
// needs the GIL.
std::string operandRepr(const Operand& o) {
  std::string text = "Operand(" + std::string(o.isInput ? "input=" : "output=") +
                     std::to_string(o.position) + ", index=" + std::to_string(o.index);
  if (!o.operand.name.empty()) text += ", name=" + std::string(py::repr(py::str(o.operand.name)));
  // The lookup gives null for a type it has no name for, and building a std::string from null is
  // undefined behaviour, hence the "?" below.
  const char* type = vorn::tessel::operandTypeName(o.operand.type);
  text += ", type='" + std::string(type ? type : "?") + "', shape=" + shapeText(o.operand.dimensions);
  if (const char* dtype = dtypeName(o.operand.type)) text += ", dtype=" + std::string(dtype);
  if (o.operand.quantization) {
    // The float scale is widened to a Python float, so the digits shown are those of the stored
    // single-precision value: 0.1f prints as 0.10000000149011612.
    text += ", scale=" + std::string(py::repr(py::float_(o.operand.quantization->scale))) +
            ", zero_point=" + std::to_string(o.operand.quantization->zeroPoint);
  }
  return text + ")";
}

const Operand& operandAt(const std::vector<Operand>& operands, py::ssize_t position,
                         const char* what) {
  // Negative positions are refused rather than counted from the end as Python sequences do. The
  // sign is tested first because the cast would turn -1 into a huge number; with two inputs, 0 and
  // 1 pass and 2 raises IndexError.
  if (position < 0 || static_cast<size_t>(position) >= operands.size()) {
    throw py::index_error(std::string("the model has no ") + what + " " +
                          std::to_string(position) + " (it has " +
                          std::to_string(operands.size()) + ")");
  }
  return operands[static_cast<size_t>(position)];
}

// Makes ReleasedError and ModelError subclasses of Error, which itself derives from RuntimeError,
// so "except kreo.Error" catches all three. FileNotFoundError, ValueError and TypeError raised by
// the model code stay outside this family.
void bindErrors(py::module_& m) {
  // Translators are tried last registered first: the more specific classes come later.
  static py::exception<Error>& error = py::register_exception<Error>(m, "Error", PyExc_RuntimeError);
  error.doc() = "A failure of the plug-in or the runtime, with the plug-in's reason.";
  py::exception<ReleasedError>& released =
      py::register_exception<ReleasedError>(m, "ReleasedError", error.ptr());
  released.doc() = "The model was released: it cannot be used any more.";
  static py::exception<runtime::FileError>& modelError =
      py::register_exception<runtime::FileError>(m, "ModelError", error.ptr());
  modelError.doc() = "The model file cannot be read: it names the file and the problem.";
  // Registered last, so it is tried first. An exception that matches none of its catch clauses
  // leaves the lambda, and pybind11 then offers it to the translators registered above,
  // ReleasedError before Error.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      // rethrow_exception must not be given a null pointer; with none, the translator does
      // nothing.
      if (thrown) std::rethrow_exception(thrown);
    } catch (const runtime::TfliteModelError& e) {
      PyErr_SetString(modelError.ptr(), e.what());
    } catch (const runtime::JsonModelError& e) {
      PyErr_SetString(modelError.ptr(), e.what());
    } catch (const runtime::SessionError& e) {
      PyErr_SetString(error.ptr(), e.what());
    } catch (const runtime::BenchmarkError& e) {
      PyErr_SetString(error.ptr(), e.what());
    }
  });
}

// The properties have no setters, so Python code cannot alter an operand that the model uses to
// check its inputs and build its outputs. Empty optionals arrive in Python as None through the
// casters of pybind11/stl.h.
void bindOperand(py::module_& m) {
  py::class_<Operand>(m, "Operand",
                      "A graph input or output: its shape, NumPy dtype and quantization.")
      .def_property_readonly("position", [](const Operand& o) { return o.position; },
                             "Its place among the graph's inputs (or outputs).")
      .def_property_readonly("index", [](const Operand& o) { return o.index; },
                             "Its index in the model's operand list.")
      .def_property_readonly("name", [](const Operand& o) { return o.operand.name; })
      .def_property_readonly(
          "type",
          [](const Operand& o) {
            const char* name = vorn::tessel::operandTypeName(o.operand.type);
            return std::string(name ? name : "?");
          },
          "The host's operand type, e.g. 'TENSOR_QUANT8'.")
      .def_property_readonly("dtype", &Operand::dtype, "The NumPy element type.")
      .def_property_readonly("shape", &Operand::shape,
                             "The extents; None where the model leaves one unknown.")
      .def_property_readonly(
          "scale",
          [](const Operand& o) -> std::optional<float> {
            // Scale and zero point are present or absent together, since both come from the one
            // optional quantization. With scale 0.5 and zero point 128, code 130 stands for 0.5 *
            // (130 - 128) = 1.0.
            if (!o.operand.quantization) return std::nullopt;
            return o.operand.quantization->scale;
          },
          "A quantized value means scale * (code - zero_point); None without quantization.")
      .def_property_readonly(
          "zero_point",
          [](const Operand& o) -> std::optional<int32_t> {
            if (!o.operand.quantization) return std::nullopt;
            return o.operand.quantization->zeroPoint;
          })
      .def("quantize", &Operand::quantize, py::arg("values"),
           "Real values as this operand's codes: round(value / scale) + zero_point (halves "
           "away from zero), clamped to the dtype's range; an array of the operand's dtype "
           "and the values' shape.")
      .def("dequantize", &Operand::dequantize, py::arg("codes"),
           "Integer codes as real values, scale * (code - zero_point), in float32.")
      .def("__repr__", &operandRepr);
}

void bindSupport(py::module_& m) {
  // supported compares an optional with a plain value, and an empty optional equals no value: a
  // record whose level is None therefore counts as not supported, just like levels 1 and 2.
  py::class_<SupportRecord>(m, "SupportRecord", "What the plug-in says of one operation.")
      .def_readonly("index", &SupportRecord::index, "The operation's index in the model.")
      .def_readonly("operation", &SupportRecord::operation, "The host operation, e.g. 'CONV_2D'.")
      .def_readonly("input_type", &SupportRecord::inputType,
                    "The operand type of its first input, or None without inputs.")
      .def_readonly("level", &SupportRecord::level,
                    "0: runs on the DSP; 1: does not; 2: accepted, but an operand's shape is "
                    "not; None: the plug-in gave no level.")
      .def_readonly("reason", &SupportRecord::reason,
                    "The check's own words for a refusal, or None.")
      .def_property_readonly(
          "supported", [](const SupportRecord& r) { return r.level == runtime::kLevelSupported; },
          "Whether it runs on the DSP.")
      .def("__repr__", &recordRepr);

  // The vector members are converted by pybind11/stl.h, which builds a new Python list at each
  // access. Appending to report.partitions therefore changes only that list, and a loop does
  // better to fetch it once.
  py::class_<SupportReport>(m, "SupportReport",
                            "The support of every operation of a model (a sequence of "
                            "SupportRecord), and the partitions a host would form.")
      .def_readonly("operations", &SupportReport::operations)
      .def_readonly("partitions", &SupportReport::partitions,
                    "The groups of DSP operations a host hands the plug-in as graphs of their "
                    "own, each a list of operation indices; one for a fully supported model.")
      .def_readonly("unread", &SupportReport::unread,
                    "Operators of the file that have no host operation, left out of the model.")
      .def_readonly("supported", &SupportReport::supported,
                    "How many operations run on the DSP.")
      .def_property_readonly("total", [](const SupportReport& r) { return r.operations.size(); })
      .def_property_readonly(
          "all_supported",
          [](const SupportReport& r) {
            // Both halves are needed, because skipped operators are in neither count: with 5 of 5
            // operations supported and one skipped, the counts agree, yet compileGraph would
            // refuse the model.
            return r.unread.empty() && r.supported == r.operations.size();
          },
          "Whether the whole model runs on the DSP (and the plug-in can compile it).")
      .def("__len__", [](const SupportReport& r) { return r.operations.size(); })
      .def("__getitem__",
           [](const SupportReport& r, py::ssize_t i) {
             // The size is made signed so that a negative index compares as such. With five
             // operations, -1 becomes 4, while 5 and -6 are out of range. IndexError is the type
             // Python expects from a sequence here.
             const py::ssize_t n = static_cast<py::ssize_t>(r.operations.size());
             if (i < 0) i += n;
             if (i < 0 || i >= n) throw py::index_error("no operation " + std::to_string(i));
             // The lambda returns by value, so the caller gets its own copy of the record, which
             // stays valid after the report is gone.
             return r.operations[static_cast<size_t>(i)];
           })
      .def("__getitem__",
           [](const SupportReport& r, const py::slice& slice) {
             size_t start = 0, stop = 0, step = 0, length = 0;
             // compute() clips the bounds to the report's size and works out the length; it fails
             // with a Python error already set, for instance for a step of zero.
             if (!slice.compute(r.operations.size(), &start, &stop, &step, &length)) {
               throw py::error_already_set();
             }
             std::vector<SupportRecord> records;
             // A negative step is held in a size_t and works by unsigned wrap-around, which is why
             // the loop counts length rather than comparing start with stop. For [::-1] over three
             // records, start is 2, then 1, then 0.
             for (size_t i = 0; i < length; ++i, start += step) {
               records.push_back(r.operations[start]);
             }
             return records;
           })
      .def("__iter__",
           [](const SupportReport& r) {
             // The iterator points into the report's own vector. keep_alive<0, 1> ties the
             // report's life to the iterator's, without which looping over a temporary such as
             // model.support() would read freed memory.
             return py::make_iterator(r.operations.begin(), r.operations.end());
           },
           py::keep_alive<0, 1>())
      .def("__repr__", &reportRepr);
}

// No method here asks pybind11 to release the GIL around the call. Model does that itself, for
// just the part that touches no Python objects; a call guard on run() or bench() would have their
// arguments read without the GIL.
void bindModel(py::module_& m) {
  py::class_<Model>(m, "Model", R"(A model file run through the plug-in.

Model(path, plugin=None, soc_id=None, cache=None, threads=None) reads a TensorFlow Lite
flatbuffer or a kreo JSON model and loads the plug-in for it.

- plugin: the plug-in library (default: libkreo.so beside the runtime library, or in
  $KREO_LIB_DIR).
- soc_id: the SoC id to present to the plug-in. By default the machine's identification
  files are used when there are any, else a supported chip (415) is presented. One id at a
  time per process.
- cache: a folder of compiled graphs; a hit loads the graph instead of compiling it.
- threads: the DSP library's worker threads (1 to 64). The library reads the count once, when
  the plug-in first loads in the process; a later Model may only ask for the same count.

The GIL is released while the plug-in works, and a Model may be used from several threads:
runs of one model happen one at a time. release() (or leaving a with block) frees the
compiled graph and the plug-in; it waits for a call in progress, and later calls raise
ReleasedError.)")
      .def(py::init([](const std::filesystem::path& path,
                       const std::optional<std::filesystem::path>& plugin,
                       std::optional<int> socId, const std::optional<std::filesystem::path>& cache,
                       std::optional<int> threads) {
             // Built in place on the heap because Model can be neither copied nor moved. The
             // values fill ModelOptions by position, so their order must follow the struct's:
             // path, plugin, socId, cache, threads.
             return std::make_unique<Model>(
                 ModelOptions{path.string(), pathText(plugin), socId, pathText(cache), threads});
           }),
           py::arg("path"), py::arg("plugin") = py::none(),
           py::arg("soc_id") = py::none(), py::arg("cache") = py::none(),
           py::arg("threads") = py::none())
      .def_property_readonly("path", &Model::path)
      .def_property_readonly("inputs", &Model::inputs, "The graph inputs, as Operand.")
      .def_property_readonly("outputs", &Model::outputs, "The graph outputs, as Operand.")
      .def_property_readonly("chip", &Model::chip,
                             "Where the plug-in's chip comes from, e.g. 'presented SoC id 415'.")
      .def_property_readonly("plugin", &Model::pluginPath, "The plug-in library loaded.")
      .def("support", &Model::support,
           "Asks the plug-in which operations run on the DSP: a SupportReport.")
      .def("compile", &Model::compile,
           "Compiles the model for the DSP (through the cache when one was given). run() "
           "compiles on first use when this was not called. Raises Error with the plug-in's "
           "reason when it refuses.")
      .def("run", &Model::run, py::arg("inputs"),
           R"(Runs the model once; returns a list of output arrays.

inputs: a list with one array per graph input, a dict of arrays by input position, or, for a
model with one input, the array itself. Each array must have the input's dtype and shape
(any extent where the model leaves one unknown); ValueError names the input, the expected and
the given otherwise. Outputs have the extents the run reported.)")
      .def_property_readonly("compiled", &Model::compiled)
      .def_property_readonly("released", &Model::released)
      .def_property_readonly("compile_ms", &Model::compileMilliseconds,
                             "Milliseconds the compilation (or the cache load) took, or None.")
      .def_property_readonly("cache_outcome", &Model::cacheOutcome,
                             "'not used', 'miss', 'hit' or 'refused'; None before compiling.")
      .def(
          "quantize",
          [](const Model& model, const py::object& values, py::ssize_t input) {
            // Works from the description read with the file, so it needs no compilation, does not
            // touch the plug-in and still works after release(), which leaves inputs_ and outputs_
            // alone.
            return operandAt(model.inputs(), input, "input").quantize(values);
          },
          py::arg("values"), py::arg("input") = 0,
          "Real values as codes of graph input `input` (see Operand.quantize).")
      .def(
          "dequantize",
          [](const Model& model, const py::object& codes, py::ssize_t output) {
            return operandAt(model.outputs(), output, "output").dequantize(codes);
          },
          py::arg("codes"), py::arg("output") = 0,
          "Codes of graph output `output` as real values (see Operand.dequantize).")
      .def(
          "bench",
          [](Model& model, int64_t runs, int64_t warmup, const py::object& inputs,
             std::optional<double> maxSeconds) {
            // Filled by position: runs and warmup have the same type, so swapping them would
            // compile without complaint. The range checks are made in benchmarkOptions, not here.
            return model.bench({runs, warmup, inputs, maxSeconds});
          },
          py::arg("runs") = 20, py::arg("warmup") = 3, py::arg("inputs") = py::none(),
          py::arg("max_seconds") = py::none(),
          R"(Times runs of the compiled model: a dict of what `kreo bench --json` prints.

runs measured runs (1 to 100000) after warmup runs (0 to 100000); with max_seconds, no
measured run starts once that much time of them has passed. inputs as for run(); None gives
every input the benchmark's pseudo-random values (the same on every machine, as the tool's).
Keys: init_ms (compile or cache load), cache, first_run_ms, warmup_runs, warmup_mean_ms,
runs, stopped_by ('runs' or 'time'), latency_ms {min, median, max, mean, std, p50, p90, p99},
samples_ms (every measured run), and compile_ms (init_ms, as earlier versions named it).)")
      .def(
          "profile",
          [](Model& model, int64_t runs, int64_t warmup, const py::object& inputs) {
            // profile() offers no time bound, so the last field is empty and it does all of its
            // runs. Its defaults, 10 and 1, are lower than those of bench().
            return model.profile({runs, warmup, inputs, std::nullopt});
          },
          py::arg("runs") = 10, py::arg("warmup") = 1, py::arg("inputs") = py::none(),
          R"(Times every DSP node over runs after warmup runs: the per-layer part of
`kreo bench --per-layer --json`, as a dict.

layers: one dict a DSP node, longest first: node, op, time (counter units), ms, share,
cumulative_share, host_operation (the model's operation it came from), host_type, execution
('ran', 'elided', 'fused' or 'unknown'), fused_into. operation_types: the nodes summed by
host operation type: type, operations, nodes, ms, share, cumulative_share. per_layer: runs,
counter_hz, total_ms, run_ms, host_operations_known. The first call compiles a graph of its
own with per-layer timing (never from the cache: the plug-in times only graphs it builds).)")
      .def("release", &Model::release,
           "Frees the compiled graph and the plug-in session; waits for a call in progress.")
      .def("__enter__", [](Model& model) -> Model& { return model; },
           py::return_value_policy::reference)
      .def("__exit__",
           [](Model& model, const py::object&, const py::object&, const py::object&) {
             // Runs however the with block ends. Returning false lets an exception from the block
             // go on to the caller; true would swallow it. A model released inside the block
             // already is simply released again.
             model.release();
             return false;
           })
      .def("__repr__", &Model::repr);
}

}  // namespace

}  // namespace python
}  // namespace kreo

// Runs once, when Python first imports the module. An exception that leaves this body becomes an
// ImportError.
PYBIND11_MODULE(_kreo, m) {
  using namespace kreo::python;
  m.doc() = "Run quantized networks through the kreo DSP plug-in with NumPy arrays.";
  m.attr("__version__") = KREO_VERSION;
  // Both are installed ahead of the bindings, so they are in place before Python code can create a
  // Model and thereby load a plug-in.
  installLogRouter();
  installExitGuard();
  bindErrors(m);
  // Operand and the support classes come before Model because pybind11 writes each method's
  // signature into its docstring when the method is defined; a class not yet bound would appear
  // there under its C++ name.
  bindOperand(m);
  bindSupport(m);
  bindModel(m);
  m.def("default_plugin_path", &kreo::runtime::defaultPluginPath,
        "The plug-in a Model loads when none is named.");
}
