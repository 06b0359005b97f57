"""What the documents show runs as they say: the guide's worked example, block after block,
and the README's one-line example."""

import contextlib
import io
import os
import pathlib
import re
import shlex
import subprocess

import pytest

import kreo
from conftest import REPOSITORY

GUIDE = REPOSITORY / "docs" / "python.md"
README = REPOSITORY / "README.md"


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


@pytest.fixture
def beside_the_models(tmp_path, models, monkeypatch):
    """A working folder from which ../shared/models is the shared networks' folder, as it is
    from the repository; what the example writes stays there."""
    (tmp_path / "shared").mkdir()
    (tmp_path / "shared" / "models").symlink_to(models.resolve())
    work = tmp_path / "repository"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


def test_the_guides_example_runs_and_prints_what_it_shows(beside_the_models):
    text = GUIDE.read_text()
    blocks = python_blocks(text)
    assert len(blocks) >= 4
    printed = io.StringIO()
    namespace = {}
    with contextlib.redirect_stdout(printed):
        for block in blocks:
            exec(compile(block, str(GUIDE), "exec"), namespace)  # noqa: S102 - our own document
    output = printed.getvalue()
    # Every result line the guide shows as a comment ("#   401  0.328  academic gown, ...").
    shown = re.findall(r"^#   (\d+  \d\.\d{3}  .*)$", text, re.M)
    assert len(shown) == 5
    for line in shown:
        assert line in output
    assert "<kreo.SupportReport: 31 of 31 operations on the DSP in 1 partition>" in output
    assert "same top class: True" in output
    largest = int(re.search(r"largest difference: (\d+) steps", output).group(1))
    assert largest <= 5
    plotted = (beside_the_models / "mobilenet-vs-reference.png").exists()
    assert plotted or "matplotlib is not installed" in output
    namespace["model"].release()


@pytest.mark.skipif(os.environ.get("KREO_PYTHON_SANITIZED") == "1",
                    reason="the README's line runs the system's interpreter, which cannot load "
                           "a sanitizer build's module")
def test_the_readmes_line_runs_a_shared_network(models):
    text = README.read_text()
    (line,) = re.findall(r"^PYTHONPATH=build/python .*$", text, re.M)
    expected = re.search(re.escape(line) + r"\n#   (.*)\n", text).group(1)
    # This build's package in place of build/python, whichever preset built it.
    package = pathlib.Path(kreo.__file__).parents[1]
    words = shlex.split(line)
    words[0] = f"PYTHONPATH={package}"
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    process = subprocess.run(["env"] + words, cwd=REPOSITORY, capture_output=True, text=True,
                             timeout=120, env=environment)
    assert process.returncode == 0, process.stderr
    assert process.stdout.strip() == expected
    assert words[1] == "/usr/bin/python3" and os.path.exists(words[1])

