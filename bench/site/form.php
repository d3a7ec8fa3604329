<?php
// One query value, one posted field and one cookie read; one cookie set.
$id = $_GET['id']; $name = $_POST['name']; $session = $_COOKIE['session'];
setcookie('visit', 'js:1');
echo "id=$id name=$name session=$session";
