// Runs before the first paint. The page arrives with the "dark" class on <html>; only a stored
// "light" removes it (any other value, or unreadable storage, keeps the dark theme).
(function () {
  try {
    if (window.localStorage.getItem("lumafern:theme") === "light") {
      document.documentElement.classList.remove("dark");
    }
  } catch (e) {
    // Storage unavailable: keep the default theme.
  }
})();
