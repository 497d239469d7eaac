"""The build backend of the source tree's root: builds the package of this folder, so that
`pip install .` at the root and `pip install ./python` give the same package. setuptools builds
the project of the working directory, so each step runs here, with the folders pip named made
absolute first."""

from __future__ import annotations

import contextlib
import os
from pathlib import Path
from typing import Iterator, Optional

from setuptools import build_meta

HERE = Path(__file__).resolve().parent


@contextlib.contextmanager
def _here() -> Iterator[None]:
    before = os.getcwd()
    os.chdir(HERE)
    try:
        yield
    finally:
        os.chdir(before)


def _absolute(folder: Optional[str]) -> Optional[str]:
    return None if folder is None else os.path.abspath(folder)


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> list[str]:
    with _here():
        return build_meta.get_requires_for_build_wheel(config_settings)


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> list[str]:
    with _here():
        return build_meta.get_requires_for_build_sdist(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[dict] = None) -> str:
    folder = _absolute(metadata_directory)
    with _here():
        return build_meta.prepare_metadata_for_build_wheel(folder, config_settings)


def build_wheel(
    wheel_directory: str, config_settings: Optional[dict] = None, metadata_directory: Optional[str] = None
) -> str:
    folder, metadata = _absolute(wheel_directory), _absolute(metadata_directory)
    with _here():
        return build_meta.build_wheel(folder, config_settings, metadata)


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    folder = _absolute(sdist_directory)
    with _here():
        return build_meta.build_sdist(folder, config_settings)
