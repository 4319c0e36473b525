import _zelk


def test_zelk_error_is_the_package_exception():
    assert _zelk.ZelkError.__module__ == "zelk"
    assert _zelk.ZelkError.__doc__ == "Base error for zelk archive failures."
    assert issubclass(_zelk.ZelkError, Exception)


def test_extension_is_stable_abi():
    assert _zelk.__file__.endswith(".abi3.so")
