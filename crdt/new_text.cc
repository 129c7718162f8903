// A new text document encoded straight from its text: the bytes a Document
// gives for the same change, without an element and an op record a code
// point (a large paste would otherwise build hundreds of megabytes).
#include "crdt/document.h"
#include "protocol/utf8.h"

namespace zuvo::crdt {

Result<Bytes, CrdtError> save_new_text_document(const ActorId& actor_id, std::string_view text, int64_t time) {
  const Bytes actor(actor_id.begin(), actor_id.end());
  // Op 1 makes the text object under "text"; op k+1 inserts the k-th code
  // point after op k (the first after the head). The change and the document
  // list the ops in this same order, so the columns they share are encoded
  // once. Every actor index is 0: there is one actor.
  UintEncoder obj_actor, obj_ctr, key_actor, action, val_meta, no_preds, id_actor;
  DeltaEncoder key_ctr, id_ctr;
  StringEncoder key_str;
  BoolEncoder insert;
  WipedBytes val(text.begin(), text.end());  // well-formed UTF-8: each code point's bytes as they stand

  obj_actor.append_null();
  obj_ctr.append_null();
  key_actor.append_null();
  key_ctr.append_null();
  key_str.append("text");
  insert.append(false);
  action.append(kMakeText);
  val_meta.append(kNull);
  no_preds.append(0);
  id_actor.append(0);
  id_ctr.append(1);
  uint64_t ops = 1;
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence_len(text, i);
    if (n == 0) return std::unexpected(CrdtError::BadUtf8);
    i += n;
    obj_actor.append(0);
    obj_ctr.append(1);
    if (ops == 1) {
      key_actor.append_null();
      key_ctr.append(0);
    } else {
      key_actor.append(0);
      key_ctr.append(ops);
    }
    key_str.append_null();
    insert.append(true);
    action.append(kSet);
    val_meta.append((uint64_t(n) << 4) | kString);
    no_preds.append(0);
    ++ops;
    id_actor.append(0);
    id_ctr.append(ops);
  }
  Bytes obj_actor_col = obj_actor.finish(), obj_ctr_col = obj_ctr.finish(), key_actor_col = key_actor.finish(),
        key_ctr_col = key_ctr.finish(), key_str_col = key_str.finish(), insert_col = insert.finish(),
        action_col = action.finish(), val_meta_col = val_meta.finish(), no_preds_col = no_preds.finish();

  ChangeHeader h;
  h.seq = 1;
  h.start_op = 1;
  h.time = time;
  WipedBytes change;
  put_change_header(change, h, actor, {});
  {
    ColumnWriter w;
    w.add(col::kObjActor, obj_actor_col);
    w.add(col::kObjCtr, obj_ctr_col);
    w.add(col::kKeyActor, key_actor_col);
    w.add(col::kKeyCtr, key_ctr_col);
    w.add(col::kKeyStr, key_str_col);
    w.add(col::kInsert, insert_col);
    w.add(col::kAction, action_col);
    w.add(col::kValMeta, val_meta_col);
    w.add(col::kVal, val);
    w.add(col::kPredGroup, no_preds_col);
    w.write(change, false);
  }
  ChangeHash hash{};
  (void)frame_chunk(kChangeChunk, change, &hash);

  WipedBytes out;
  put_uleb(out, 1);
  put_uleb(out, actor.size());
  out.insert(out.end(), actor.begin(), actor.end());
  put_uleb(out, 1);
  out.insert(out.end(), hash.begin(), hash.end());
  UintEncoder ch_actor, deps_group, extra_meta;
  DeltaEncoder seq, max_op, ch_time;
  StringEncoder message;
  ch_actor.append(0);
  seq.append(1);
  max_op.append(ops);
  ch_time.append(static_cast<uint64_t>(time));
  message.append_null();
  deps_group.append(0);
  extra_meta.append(kBytes);
  ColumnWriter cw;
  cw.add(col::kChActor, ch_actor.finish());
  cw.add(col::kChSeq, seq.finish());
  cw.add(col::kChMaxOp, max_op.finish());
  cw.add(col::kChTime, ch_time.finish());
  cw.add(col::kChMessage, message.finish());
  cw.add(col::kChDepsGroup, deps_group.finish());
  cw.add(col::kChExtraMeta, extra_meta.finish());
  ColumnWriter ow;
  ow.add(col::kObjActor, std::move(obj_actor_col));
  ow.add(col::kObjCtr, std::move(obj_ctr_col));
  ow.add(col::kKeyActor, std::move(key_actor_col));
  ow.add(col::kKeyCtr, std::move(key_ctr_col));
  ow.add(col::kKeyStr, std::move(key_str_col));
  ow.add(col::kIdActor, id_actor.finish());
  ow.add(col::kIdCtr, id_ctr.finish());
  ow.add(col::kInsert, std::move(insert_col));
  ow.add(col::kAction, std::move(action_col));
  ow.add(col::kValMeta, std::move(val_meta_col));
  ow.add(col::kVal, std::move(val));
  ow.add(col::kSuccGroup, std::move(no_preds_col));
  std::vector<WipedBytes> cdata, odata;
  cw.write_meta(out, true, cdata);
  ow.write_meta(out, true, odata);
  reserve_for(out, cdata, odata);
  for (const WipedBytes& d : cdata) out.insert(out.end(), d.begin(), d.end());
  for (const WipedBytes& d : odata) out.insert(out.end(), d.begin(), d.end());
  put_uleb(out, 0);  // the head is change 0
  return frame_chunk(kDocumentChunk, out);
}

}  // namespace zuvo::crdt
