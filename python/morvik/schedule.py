"""The old path of `morvik.market.schedule`: every name is forwarded there with a
`DeprecationWarning`, for one release."""

from ._base.deprecation import moved_module

__getattr__, __dir__ = moved_module(__name__, 'morvik.market.schedule')
