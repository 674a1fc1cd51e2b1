// The dashboard's one stylesheet, served by the service itself so that the pages' policy can
// forbid every other source. Light and dark by the browser's preference; narrow screens get
// one column and tables that scroll on their own.
#include "server/pages.h"

namespace wendry::server {

// Hands out the stylesheet as a view of a string literal, so nothing is allocated or read from
// disk and the view stays valid for the life of the program. The colours are custom properties on
// :root, which the dark block defines again and the other rules use through var(); a new colour
// therefore needs a value in both blocks. The text loads nothing further: it has no imports,
// images or web fonts and names only fonts the reader's system may have. Its class names are a
// contract with the markup of the pages, so renaming one means changing both.
std::string_view Stylesheet() {
  // The raw string ends only at its closing delimiter with the css tag, so the quotes and
  // parentheses of the rules need no escaping. Order matters where selectors weigh the same,
  // because the later rule wins. The dark :root has to follow the light one, and the narrow-screen
  // block has to stay last: there body goes from 16px to 15px, and main, the table cells and .who
  // get tighter spacing. Its limit of 40rem is 640px at the usual 16px browser font size. The
  // .skip link is moved off the left edge rather than hidden, so that the keyboard can still reach
  // it, and focus brings it back.
  return R"css(:root{color-scheme:light dark;--bg:#fff;--fg:#1b1f24;--muted:#57606a;--line:#d0d7de;
--panel:#f6f8fa;--accent:#0a58ca;--mark:#fff3a3;--user:#eef4ff;--bar:#3b82f6;--danger:#b42318}
@media (prefers-color-scheme:dark){:root{--bg:#0f1115;--fg:#e6e8eb;--muted:#9aa4af;--line:#30363d;
--panel:#161b22;--accent:#6ea8fe;--mark:#5c4b00;--user:#14233a;--bar:#60a5fa;--danger:#ff8a80}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
a{color:var(--accent)}
a:focus-visible,button:focus-visible,input:focus-visible,textarea:focus-visible,select:focus-visible,summary:focus-visible{outline:3px solid var(--accent);outline-offset:2px}
.skip{position:absolute;left:-999px;top:0;background:var(--bg);padding:.5em 1em;z-index:1}
.skip:focus{left:.5em}
header.top{border-bottom:1px solid var(--line);background:var(--panel)}
header.top nav{max-width:64rem;margin:0 auto;padding:.5em 1em;display:flex;flex-wrap:wrap;gap:.25em 1em;align-items:center}
header.top .brand{font-weight:700;text-decoration:none;color:var(--fg);margin-right:.5em}
header.top ul{list-style:none;display:flex;flex-wrap:wrap;gap:.25em 1em;margin:0;padding:0}
header.top a[aria-current]{font-weight:700;text-decoration:none;color:var(--fg)}
header.top .who{margin-left:auto;display:flex;gap:.5em;align-items:center;color:var(--muted)}
main{max-width:64rem;margin:0 auto;padding:1em}
h1{font-size:1.5em;margin:.3em 0 .6em;overflow-wrap:anywhere}
h2{font-size:1.2em;margin:1.2em 0 .5em}
code,pre{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.9em}
code{background:var(--panel);padding:.1em .3em;border-radius:3px;overflow-wrap:anywhere}
pre{background:var(--panel);border:1px solid var(--line);border-radius:6px;padding:.6em .8em;overflow-x:auto;white-space:pre-wrap;overflow-wrap:anywhere}
pre code{background:none;padding:0}
.table{overflow-x:auto}
table{border-collapse:collapse;width:100%}
td,th{padding:.35em .6em;text-align:left;border-bottom:1px solid var(--line);vertical-align:top}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
input,textarea,select,button{font:inherit;color:inherit}
input[type=text],input[type=password],input[type=search],input[type=date],textarea,select{background:var(--bg);border:1px solid var(--line);border-radius:4px;padding:.35em .5em;max-width:100%}
textarea{width:100%;min-height:12em}
textarea.short{min-height:5em}
.editor input[type=text]{width:100%}
button{background:var(--panel);border:1px solid var(--line);border-radius:4px;padding:.35em .8em;cursor:pointer}
button.danger{color:var(--danger);border-color:var(--danger)}
a.button{display:inline-block;background:var(--panel);border:1px solid var(--line);border-radius:4px;padding:.35em .8em;color:var(--fg);text-decoration:none}
a.button:focus-visible{outline:3px solid var(--accent);outline-offset:2px}
.actions{display:flex;flex-wrap:wrap;gap:.5em 1em;align-items:center;margin:.3em 0}
.rules{list-style:none;padding:0;margin:0}
.rules li{border:1px solid var(--line);border-radius:6px;padding:.3em .9em;margin:.5em 0;overflow-wrap:anywhere}
.rules li:target{border-color:var(--accent)}
.tag{display:inline-block;background:var(--panel);border:1px solid var(--line);border-radius:3px;padding:0 .4em;font-size:.85em}
.excerpt{font-style:italic;color:var(--muted)}
.post{overflow-wrap:anywhere}
.preview{border-top:2px dashed var(--line);margin-top:1.5em}
form.inline{display:inline}
.filters{display:flex;flex-wrap:wrap;gap:.5em 1em;align-items:end;margin:0 0 1em}
.filters label{display:flex;flex-direction:column;font-size:.9em;color:var(--muted)}
.muted{color:var(--muted)}
.notice{border-left:4px solid var(--accent);background:var(--panel);padding:.5em .8em}
.alert{border-left:4px solid var(--danger);background:var(--panel);padding:.5em .8em}
mark{background:var(--mark);color:inherit}
.pager{display:flex;gap:1em;margin:1em 0}
.msg{border:1px solid var(--line);border-radius:6px;padding:.5em .9em;margin:.8em 0}
.msg.user{background:var(--user)}
.msg header{display:flex;gap:1em;font-size:.85em;color:var(--muted)}
.msg header b{color:var(--fg)}
.msg .body>:first-child{margin-top:.3em}
.msg .body{overflow-wrap:anywhere}
.msg header a{margin-left:auto;color:var(--muted)}
.prompt{white-space:pre-wrap}
details{border:1px solid var(--line);border-radius:4px;margin:.4em 0;padding:.2em .6em}
details>summary{cursor:pointer;overflow-wrap:anywhere}
details.thinking{border-style:dashed;color:var(--muted)}
details.error>summary{color:var(--danger)}
.hits li{margin:.6em 0}
.chart{width:100%;height:auto;max-height:12em}
.chart rect{fill:var(--bar)}
.chart line{stroke:var(--line)}
.chart text{fill:var(--muted);font-size:14px}
@media (max-width:40rem){body{font-size:15px}main{padding:.6em}header.top .who{margin-left:0}td,th{padding:.3em .4em}}
)css";
}

}  // namespace wendry::server
