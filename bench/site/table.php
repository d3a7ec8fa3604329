<?php
// 100 rows of a table, values HTML-escaped: what table.js writes.
$db = new PDO('sqlite:' . __DIR__ . '/items.db');
echo '<table>';
foreach ($db->query('SELECT id, name, note FROM items ORDER BY id LIMIT 100') as $r) {
  echo '<tr><td>', htmlspecialchars($r['id']), '</td><td>', htmlspecialchars($r['name']), '</td><td>',
    htmlspecialchars($r['note']), '</td></tr>';
}
echo '</table>';
