// The helper functions a proxy auto-configuration script may call, in
// JavaScript; dnsResolve and myIpAddress are native (PacEvaluatorMain.cpp).
namespace curalis::proxy {

extern const char* const kPacPrelude = R"JS(
function isPlainHostName(host) { return host.indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
}
function dnsDomainLevels(host) { return host.split('.').length - 1; }
function isResolvable(host) { return dnsResolve(host) !== null; }
function __isIpv4(text) { return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(text); }
function __ipv4Value(text) {
  var b = text.split('.');
  return (((b[0] & 255) << 24) | ((b[1] & 255) << 16) | ((b[2] & 255) << 8) | (b[3] & 255)) >>> 0;
}
function convert_addr(ipchars) { return __ipv4Value(ipchars); }
function isInNet(ipaddr, pattern, mask) {
  if (!__isIpv4(pattern) || !__isIpv4(mask)) return false;
  if (!__isIpv4(ipaddr)) { ipaddr = dnsResolve(ipaddr); if (ipaddr === null) return false; }
  var m = __ipv4Value(mask);
  return ((__ipv4Value(ipaddr) & m) >>> 0) === ((__ipv4Value(pattern) & m) >>> 0);
}
function shExpMatch(text, pattern) {
  var re = String(pattern).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(text));
}
var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __args(list) {
  var a = Array.prototype.slice.call(list);
  var gmt = a.length > 0 && a[a.length - 1] === 'GMT';
  if (gmt) a.pop();
  return { args: a, now: new Date(), gmt: gmt };
}
function weekdayRange() {
  var c = __args(arguments), a = c.args;
  var today = c.gmt ? c.now.getUTCDay() : c.now.getDay();
  var from = __days.indexOf(a[0]), to = a.length > 1 ? __days.indexOf(a[1]) : from;
  if (from < 0 || to < 0) return false;
  return from <= to ? (today >= from && today <= to) : (today >= from || today <= to);
}
function timeRange() {
  var c = __args(arguments), a = c.args, d = c.now;
  var h = c.gmt ? d.getUTCHours() : d.getHours();
  var now = h * 3600 + (c.gmt ? d.getUTCMinutes() : d.getMinutes()) * 60 + (c.gmt ? d.getUTCSeconds() : d.getSeconds());
  var from, to;
  if (a.length === 1) return h === Number(a[0]);
  if (a.length === 2) { from = a[0] * 3600; to = a[1] * 3600 - 1; }
  else if (a.length === 4) { from = a[0] * 3600 + a[1] * 60; to = a[2] * 3600 + a[3] * 60 - 1; }
  else if (a.length === 6) { from = a[0] * 3600 + a[1] * 60 + Number(a[2]); to = a[3] * 3600 + a[4] * 60 + Number(a[5]); }
  else return false;
  return from <= to ? (now >= from && now <= to) : (now >= from || now <= to);
}
function dateRange() {
  var c = __args(arguments), a = c.args, d = c.now;
  var today = { day: c.gmt ? d.getUTCDate() : d.getDate(), month: c.gmt ? d.getUTCMonth() : d.getMonth(),
                year: c.gmt ? d.getUTCFullYear() : d.getFullYear() };
  function spec(values) {
    var s = {};
    for (var i = 0; i < values.length; i++) {
      var v = values[i], m = __months.indexOf(v);
      if (m >= 0) s.month = m; else if (Number(v) > 31) s.year = Number(v); else s.day = Number(v);
    }
    return s;
  }
  function key(s, ref) {
    return (s.year !== undefined ? ref.year * 10000 : 0) + (s.month !== undefined ? ref.month * 100 : 0) +
           (s.day !== undefined ? ref.day : 0);
  }
  if (a.length === 0) return false;
  var half = a.length === 1 ? 1 : a.length / 2;
  if (a.length > 1 && a.length % 2 !== 0) return false;
  var lo = spec(a.slice(0, half)), hi = a.length === 1 ? lo : spec(a.slice(half));
  var now = key(lo, today), from = key(lo, lo), to = key(lo, hi);
  return from <= to ? (now >= from && now <= to) : (now >= from || now <= to);
}
function alert(message) {}
)JS";

}  // namespace curalis::proxy
