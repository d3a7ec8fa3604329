<?php
// The rows of one group of a 10,000-row table, the key bound as a parameter.
$k = intval($_GET['k'] ?? 0);
$db = new PDO('sqlite:' . __DIR__ . '/bench.db');
$st = $db->prepare('SELECT id, name, price FROM items WHERE grp = ?');
$st->execute([$k]);
header('Content-Type: application/json');
echo json_encode($st->fetchAll(PDO::FETCH_ASSOC));
