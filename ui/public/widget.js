// The widget window's renderer. The program decides everything and sends it
// as a snapshot; this script only draws the latest one, animates the width,
// reports the painted width while it animates, shows the microphone level,
// counts the recording time and turns pointer input into commands.
(function () {
  'use strict';

  var bridge = window.__QUILLORA_BRIDGE__;
  // Opened outside the program: the static idle disc stays.
  if (!bridge) return;

  var SIZES = {
    s: { glyph: 16, gap: 6, padEnd: 10, timeFs: 11, liveFs: 11, barMax: 14 },
    m: { glyph: 20, gap: 8, padEnd: 12, timeFs: 12, liveFs: 12, barMax: 18 },
    l: { glyph: 24, gap: 10, padEnd: 14, timeFs: 13, liveFs: 13, barMax: 22 },
  };
  var DRAG_THRESHOLD = 5;
  var WAVE_BARS = 24;
  var LIVE_BARS = 5;
  var FALLBACK_MS = 400;
  // Bars 1 to 5 of the mark show the levels this many steps before the newest.
  var MARK_ORDER = [3, 1, 0, 2, 4];
  var LABELS = {
    idle: 'Quillora — Ready',
    recording: 'Quillora — Recording',
    processing: 'Quillora — Transcribing',
    done: 'Quillora — Done',
    copied: 'Quillora — Copied',
    error: 'Quillora — Error',
  };
  var LIVE_LABEL = 'Quillora — Recording, live text';
  var SVG = 'http://www.w3.org/2000/svg';

  var root = document.documentElement;
  var pill = document.getElementById('pill');
  var mark = document.getElementById('mark');
  var body = document.getElementById('body');

  var view = null;
  var levels = [];
  for (var i = 0; i < WAVE_BARS; i++) levels.push(0);
  var timerStart = 0;
  var timerFrame = 0;
  var followFrame = 0;
  var animating = false;
  var fallback = 0;
  var press = null;
  var reduceQuery = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;

  function systemReducesMotion() {
    return !!(reduceQuery && reduceQuery.matches);
  }

  // Every failure is dropped: the program stays the authority and sends the next snapshot.
  function call(command, args) {
    var result;
    try {
      result = bridge.invoke(command, args || {});
    } catch (e) {
      return null;
    }
    if (result && typeof result.then === 'function') {
      result.then(null, function () {});
    }
    return result;
  }

  function sizeOf(v) {
    return SIZES[v && v.size] || SIZES.m;
  }

  function px(n) {
    return String(n) + 'px';
  }

  // --- glyphs -------------------------------------------------------------

  function svg(className) {
    var el = document.createElementNS(SVG, 'svg');
    el.setAttribute('viewBox', '0 0 24 24');
    el.setAttribute('aria-hidden', 'true');
    if (className) el.setAttribute('class', className);
    return el;
  }

  function svgChild(parent, name, attrs) {
    var el = document.createElementNS(SVG, name);
    for (var key in attrs) el.setAttribute(key, attrs[key]);
    parent.appendChild(el);
    return el;
  }

  function markGlyph() {
    var el = svg('ql-mark');
    var xs = [2.8, 6.8, 10.8, 14.8, 18.8];
    var hs = [6.4, 11.2, 15.6, 11.2, 6.4];
    for (var i = 0; i < 5; i++) {
      svgChild(el, 'rect', {
        class: 'bar', x: String(xs[i]), y: String(12 - hs[i] / 2), width: '2.4', height: String(hs[i]),
        rx: '1.2', fill: 'currentColor',
      });
    }
    return el;
  }

  function strokeGlyph(width) {
    var el = svg();
    el.setAttribute('fill', 'none');
    el.setAttribute('stroke', 'currentColor');
    el.setAttribute('stroke-width', String(width));
    el.setAttribute('stroke-linecap', 'round');
    el.setAttribute('stroke-linejoin', 'round');
    return el;
  }

  function checkGlyph() {
    var el = strokeGlyph(2.5);
    svgChild(el, 'path', { d: 'M5 12.5l4.5 4.5L19 7.5' });
    return el;
  }

  function alertGlyph() {
    var el = strokeGlyph(2);
    svgChild(el, 'circle', { cx: '12', cy: '12', r: '9' });
    svgChild(el, 'path', { d: 'M12 7.5v5.5M12 16.5v.5' });
    return el;
  }

  function copyGlyph() {
    var el = strokeGlyph(2);
    svgChild(el, 'rect', { x: '8', y: '8', width: '12', height: '12', rx: '2' });
    svgChild(el, 'path', { d: 'M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3' });
    return el;
  }

  function span(className, text) {
    var el = document.createElement('span');
    el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function setGlyph(v) {
    while (mark.firstChild) mark.removeChild(mark.firstChild);
    if (v.phase === 'recording') {
      mark.appendChild(markGlyph());
      var dot = span('rec');
      dot.setAttribute('aria-hidden', 'true');
      mark.appendChild(dot);
    } else if (v.phase === 'processing' && !v.expanded) {
      var spinner = span('spinner disc');
      spinner.setAttribute('aria-hidden', 'true');
      mark.appendChild(spinner);
    } else if (v.phase === 'done') {
      mark.appendChild(checkGlyph());
    } else if (v.phase === 'copied') {
      mark.appendChild(copyGlyph());
    } else if (v.phase === 'error') {
      mark.appendChild(alertGlyph());
    } else {
      mark.appendChild(markGlyph());
    }
  }

  // --- body ---------------------------------------------------------------

  function wave(count, compact) {
    var el = document.createElement('div');
    el.className = compact ? 'wave compact' : 'wave';
    el.setAttribute('aria-hidden', 'true');
    for (var i = 0; i < count; i++) el.appendChild(span('bar'));
    return el;
  }

  function buildBody(v) {
    while (body.firstChild) body.removeChild(body.firstChild);
    if (v.phase === 'recording' && v.liveText) {
      stopTimer();
      body.appendChild(wave(LIVE_BARS, true));
      var line = document.createElement('div');
      line.className = 'live';
      line.setAttribute('data-empty', 'true');
      line.setAttribute('data-cut', 'false');
      var text = span('text');
      text.appendChild(span('committed', ''));
      text.appendChild(span('gap', ''));
      text.appendChild(span('tentative', ''));
      line.appendChild(text);
      line.appendChild(span('placeholder', 'Listening…'));
      line.appendChild(span('cut', '…'));
      body.appendChild(line);
    } else if (v.phase === 'recording') {
      body.appendChild(wave(WAVE_BARS, false));
      body.appendChild(span('time', '0:00'));
      startTimer(v.elapsedMs);
    } else if (v.phase === 'processing') {
      stopTimer();
      var spinner = span('spinner');
      spinner.setAttribute('aria-hidden', 'true');
      body.appendChild(spinner);
      body.appendChild(span('message', typeof v.message === 'string' ? v.message : ''));
    } else if (typeof v.message === 'string') {
      stopTimer();
      body.appendChild(span('message', v.message));
    } else {
      stopTimer();
    }
  }

  function markCut() {
    var line = body.querySelector('.live');
    if (!line) return;
    var text = line.querySelector('.text');
    var cut = text && text.scrollWidth > line.clientWidth;
    line.setAttribute('data-cut', cut ? 'true' : 'false');
  }

  function showLiveText(live) {
    var line = body.querySelector('.live');
    if (!line) return;
    var committed = line.querySelector('.committed');
    var gap = line.querySelector('.gap');
    var tentative = line.querySelector('.tentative');
    var c = typeof live.committed === 'string' ? live.committed : '';
    var t = typeof live.tentative === 'string' ? live.tentative : '';
    // One space between the two parts where neither brings its own, as Home writes them.
    var g = c !== '' && t !== '' && !/\s$/.test(c) && !/^\s/.test(t) ? ' ' : '';
    if (committed.textContent !== c) committed.textContent = c;
    if (gap.textContent !== g) gap.textContent = g;
    if (tentative.textContent !== t) tentative.textContent = t;
    line.setAttribute('data-empty', c === '' && t === '' ? 'true' : 'false');
    markCut();
  }

  // --- recording timer ----------------------------------------------------

  function clock(seconds) {
    var s = seconds % 60;
    return Math.floor(seconds / 60) + ':' + (s < 10 ? '0' : '') + s;
  }

  function tick() {
    timerFrame = 0;
    var time = body.querySelector('.time');
    if (!time) return;
    var seconds = Math.max(0, Math.floor((performance.now() - timerStart) / 1000));
    var text = clock(seconds);
    if (time.textContent !== text) time.textContent = text;
    timerFrame = requestAnimationFrame(tick);
  }

  function startTimer(elapsedMs) {
    stopTimer();
    timerStart = performance.now() - (typeof elapsedMs === 'number' && isFinite(elapsedMs) ? elapsedMs : 0);
    timerFrame = requestAnimationFrame(tick);
  }

  function stopTimer() {
    if (timerFrame) cancelAnimationFrame(timerFrame);
    timerFrame = 0;
  }

  // --- width animation ----------------------------------------------------

  function settle() {
    if (followFrame) cancelAnimationFrame(followFrame);
    followFrame = 0;
    if (fallback) clearTimeout(fallback);
    fallback = 0;
    animating = false;
    call('widget_anim_done', { expanded: !!(view && view.expanded) });
  }

  function settleAfterPaint() {
    // The first frame runs before this state is painted, the second after it.
    requestAnimationFrame(function () {
      requestAnimationFrame(settle);
    });
  }

  function armFallback() {
    if (fallback) clearTimeout(fallback);
    fallback = setTimeout(function () {
      fallback = 0;
      if (animating) settle();
    }, FALLBACK_MS);
  }

  function followFrameStep() {
    followFrame = 0;
    if (!animating) return;
    call('widget_region', { width: pill.getBoundingClientRect().width });
    followFrame = requestAnimationFrame(followFrameStep);
  }

  function follow() {
    if (followFrame) cancelAnimationFrame(followFrame);
    animating = true;
    armFallback();
    followFrame = requestAnimationFrame(followFrameStep);
  }

  // Without following, the transition's end settles; the fallback covers an
  // end that never comes (a hidden window).
  function awaitTransitionEnd() {
    if (followFrame) cancelAnimationFrame(followFrame);
    followFrame = 0;
    animating = true;
    armFallback();
  }

  pill.addEventListener('transitionend', function (e) {
    if (e.target !== pill || e.propertyName !== 'width' || !animating) return;
    settle();
    markCut();
  });

  // --- rendering ----------------------------------------------------------

  function render(v) {
    if (!v || typeof v !== 'object') return;
    var prev = view;
    view = v;

    var size = sizeOf(v);
    var style = root.style;
    style.setProperty('--d', px(v.diameter));
    style.setProperty('--pill', px(v.pillWidth));
    style.setProperty('--glyph', px(size.glyph));
    style.setProperty('--gap', px(size.gap));
    style.setProperty('--pad-end', px(size.padEnd));
    style.setProperty('--time-fs', px(size.timeFs));
    style.setProperty('--live-fs', px(size.liveFs));
    root.setAttribute('data-motion', v.reduceMotion ? 'reduce' : 'full');

    if (v.expandLeft) {
      pill.style.left = '';
      pill.style.right = px(v.discRight);
    } else {
      pill.style.right = '';
      pill.style.left = px(v.discLeft + 1);
    }
    pill.style.top = px(v.discTop + 1);

    var hasMessage = typeof v.message === 'string';
    var hasLive = !!v.liveText;
    pill.setAttribute('data-phase', String(v.phase));
    pill.setAttribute('data-message', hasMessage ? 'true' : 'false');
    pill.setAttribute('data-direction', v.expandLeft ? 'left' : 'right');
    pill.setAttribute('data-live', hasLive ? 'true' : 'false');
    pill.setAttribute('aria-label', hasLive ? LIVE_LABEL : LABELS[v.phase] || LABELS.idle);

    if (!prev || prev.phase !== v.phase || prev.message !== v.message || !!prev.liveText !== hasLive) {
      setGlyph(v);
      buildBody(v);
    } else if (!!prev.expanded !== !!v.expanded) {
      setGlyph(v);
    }

    var wasOpen = pill.getAttribute('data-expanded') === 'true';
    var open = !!v.expanded;
    pill.setAttribute('data-expanded', open ? 'true' : 'false');

    if (hasLive) showLiveText(v.liveText);

    var reduced = !!v.reduceMotion || systemReducesMotion();
    var resized = wasOpen && open && !!prev && prev.pillWidth !== v.pillWidth;
    if (reduced) {
      settleAfterPaint();
    } else if (wasOpen !== open || resized) {
      if (v.regionFollowsAnimation) follow();
      else awaitTransitionEnd();
    } else if (!animating) {
      settleAfterPaint();
    }
  }

  // --- level --------------------------------------------------------------

  function pushLevel(level) {
    var value = typeof level === 'number' && isFinite(level) ? level : 0;
    levels.shift();
    levels.push(Math.min(1, Math.max(0, value * 4)));
    if (view && view.phase === 'recording') {
      var markBars = mark.querySelectorAll('.ql-mark .bar');
      for (var i = 0; i < markBars.length && i < MARK_ORDER.length; i++) {
        var l = levels[WAVE_BARS - 1 - MARK_ORDER[i]];
        markBars[i].style.transform = 'scaleY(' + (0.35 + 0.65 * l) + ')';
      }
    }
    if (!view) return;
    var bars = body.querySelectorAll('.wave .bar');
    var n = bars.length;
    var barMax = sizeOf(view).barMax;
    for (var j = 0; j < n; j++) {
      bars[j].style.height = px(Math.max(3, levels[WAVE_BARS - n + j] * barMax));
    }
  }

  // --- pointer ------------------------------------------------------------

  pill.addEventListener('pointerdown', function (e) {
    if (e.button !== 0) return;
    try {
      pill.setPointerCapture(e.pointerId);
    } catch (err) {
      // A pointer that is already gone cannot be captured; the press still counts.
    }
    press = { x: e.screenX, y: e.screenY, drag: false };
  });

  pill.addEventListener('pointermove', function (e) {
    if (!press || press.drag) return;
    var dx = e.screenX - press.x;
    var dy = e.screenY - press.y;
    if (Math.sqrt(dx * dx + dy * dy) >= DRAG_THRESHOLD) {
      press.drag = true;
      call('widget_drag_begin', {});
    }
  });

  pill.addEventListener('pointerup', function () {
    if (!press) return;
    var wasDrag = press.drag;
    press = null;
    if (wasDrag) call('widget_drag_end', { cancelled: false });
    else call('widget_toggle_recording', {});
  });

  pill.addEventListener('pointercancel', function () {
    if (!press) return;
    var wasDrag = press.drag;
    press = null;
    if (wasDrag) call('widget_drag_end', { cancelled: true });
  });

  pill.addEventListener('pointerenter', function () {
    call('widget_hover', { inside: true });
  });
  pill.addEventListener('pointerleave', function () {
    call('widget_hover', { inside: false });
  });

  document.addEventListener('contextmenu', function (e) {
    e.preventDefault();
  });
  pill.addEventListener('contextmenu', function () {
    call('widget_open_menu', {});
  });

  // --- start --------------------------------------------------------------

  function payloadOf(message) {
    return message && typeof message === 'object' ? message.payload : undefined;
  }

  try {
    bridge.listen('widget-snapshot', function (message) {
      render(payloadOf(message));
    });
    bridge.listen('audio-level', function (message) {
      pushLevel(payloadOf(message));
    });
  } catch (e) {
    return;
  }
  var ready = call('widget_ready', { reducedMotion: systemReducesMotion() });
  if (ready && typeof ready.then === 'function') {
    ready.then(function (snapshot) {
      if (snapshot) render(snapshot);
    }, function () {});
  }
})();
